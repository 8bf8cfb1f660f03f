// The DOS search policy, the same on every host: which names a pattern
// matches, which entries count as files, the order they come in. Each host
// only lists a folder and looks one name up (folder_listing.h).
#include "host/dos_search.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "host/files.h"
#include "host/folder_listing.h"
#include "host/paths.h"

namespace kelsor::host {
namespace {

// The length of the character `s` holds at `i`: one byte, or with UTF-8
// names the whole of a UTF-8 sequence.
std::size_t character_length(std::string_view s, std::size_t i, bool utf8) {
  std::size_t n = 1;
  while (utf8 && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0U) == 0x80) ++n;
  return n;
}

// Both already without case.
bool matches(std::string_view pattern, std::string_view name, bool utf8) {
  // Greedy match with one backtrack point: linear in practice, never
  // exponential whatever the pattern.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += character_length(name, n, utf8);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      mark += character_length(name, mark, utf8);
      n = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool has_wildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

// A name that begins with '.' is hidden, typed or not; so are "." and "..".
bool hidden_name(std::string_view name) { return name.empty() || name.front() == '.'; }

bool hidden(const FolderEntry& entry) { return entry.hidden || hidden_name(entry.name); }

// What a search returns: regular files, a link to one counting as one.
bool is_match(const FolderEntry& entry) { return entry.kind == FolderEntry::Kind::regular_file && !hidden(entry); }

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  const bool utf8 = names_are_utf8();
  const std::string p = name_without_case(pattern);
  const std::string n = name_without_case(name);
  if (matches(p, n, utf8)) return true;
  return n.find('.') == std::string::npos && matches(p, n + '.', utf8);
}

GivenName DirectorySearch::as_given(std::string_view native_path) {
  names_.clear();
  index_ = 0;
  const std::size_t cut = native_prefix_length(native_path);
  const std::string_view last = native_path.substr(cut);
  // Where names cannot hold wildcards, the host's lookup would take them as
  // such; and an empty name is the folder.
  if (last.empty() || (!names_may_hold_wildcards() && has_wildcard(last))) return GivenName::none;
  const std::string dir(native_path.substr(0, cut));
  std::optional<FolderEntry> entry = look_up(dir, last);
  if (!entry) {
    // A closed folder may still be listed, for a pattern.
    const Unreached why = unreached(dir, last);
    const bool stands = why == Unreached::link_to_nothing || (why == Unreached::closed && !has_wildcard(last));
    return stands ? GivenName::unreachable : GivenName::none;
  }
  if (entry->kind != FolderEntry::Kind::regular_file) return GivenName::other;
  names_.push_back(std::move(entry->name));
  return GivenName::file;
}

SearchResult DirectorySearch::first(std::string_view pattern) {
  names_.clear();
  index_ = 0;
  const std::size_t cut = prefix_length(pattern);
  const std::string dir = native(pattern.substr(0, cut));
  const std::string_view last = pattern.substr(cut);
  if (hidden_name(last)) return SearchResult::none;

  // An exact name needs no listing, which a folder may not allow; it comes
  // back as stored, whatever the case it was typed in.
  if (!has_wildcard(last)) {
    if (std::optional<FolderEntry> entry = look_up(dir, last); entry && is_match(*entry)) {
      names_.push_back(std::move(entry->name));
      return SearchResult::found;
    }
  }
  std::vector<FolderEntry> entries;
  const Listing listing = list_entries(
      dir, [last](std::string_view name) { return !hidden_name(name) && wildcard_match(last, name); }, entries);
  if (listing != Listing::listed) return listing == Listing::missing ? SearchResult::none : SearchResult::unreadable;
  for (FolderEntry& entry : entries) {
    if (is_match(entry)) names_.push_back(std::move(entry.name));
  }
  std::sort(names_.begin(), names_.end());
  return names_.empty() ? SearchResult::none : SearchResult::found;
}

bool DirectorySearch::next() {
  if (index_ + 1 >= names_.size()) return false;
  ++index_;
  return true;
}

namespace {

// What one walk gathers, and the folder it leaves out.
struct Walk {
  const std::optional<FileId>& left_out;
  bool through_links;
  TreeWalk& found;
  std::vector<FileId> above;  // with through_links: the folders from the tree down to the one walked
  // The path of the folder walked, one for the whole walk: a copy for each
  // folder on the way would cost the square of a deep tree's paths.
  std::string rel;
};

bool walk(Walk& w, const Folder& folder) {
  const std::string& rel = w.rel;
  std::vector<FolderEntry> entries;
  if (folder.list([](std::string_view name) { return !hidden_name(name); }, entries) != Listing::listed) {
    w.found.unlisted.push_back({rel, last_error()});
    return false;
  }
  for (const FolderEntry& entry : entries) {
    if (hidden(entry)) continue;
    if (entry.link && !w.through_links) {
      w.found.links.push_back(rel + entry.name);
    } else if (entry.kind == FolderEntry::Kind::regular_file && entry.id) {
      w.found.files.push_back({rel + entry.name, *entry.id, entry.size});
    }
  }
  bool ok = true;
  for (const FolderEntry& entry : entries) {
    if (entry.kind != FolderEntry::Kind::folder || hidden(entry) || (entry.link && !w.through_links)) continue;
    // Reached from this folder, as listed: a folder swapped for a link since
    // is a link, not walked.
    Folder::Step step = Folder::Step::failed;
    const Folder inside = folder.inside(entry.name, step, w.through_links);
    if (step == Folder::Step::link) {
      w.found.links.push_back(rel + entry.name);
      continue;
    }
    if (step == Folder::Step::missing) continue;  // gone since it was listed
    const bool reached = step == Folder::Step::reached;
    const std::string failure = reached ? std::string() : last_error();  // before any other call
    const std::optional<FileId> id = reached ? inside.identity() : std::nullopt;
    if (reached && w.left_out && id == w.left_out) continue;
    const std::size_t up = w.rel.size();
    w.rel += entry.name;
    w.rel += separator();
    if (!reached) {
      w.found.unlisted.push_back({w.rel, failure});
      ok = false;
    } else if (w.through_links && id && std::find(w.above.begin(), w.above.end(), *id) != w.above.end()) {
      w.found.unlisted.push_back({w.rel, "a link to a folder above it"});
      ok = false;
    } else {
      if (w.through_links && id) w.above.push_back(*id);
      ok = walk(w, inside) && ok;
      if (w.through_links && id) w.above.pop_back();
    }
    w.rel.resize(up);
  }
  return ok;
}

}  // namespace

bool walk_tree(const Folder& root, TreeWalk& found, const std::optional<FileId>& left_out, bool through_links) {
  Walk w{left_out, through_links, found, {}, {}};
  if (through_links) {
    if (const std::optional<FileId> id = root.identity()) w.above.push_back(*id);
  }
  const bool ok = walk(w, root);
  std::sort(found.files.begin(), found.files.end(),
            [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  std::sort(found.links.begin(), found.links.end());
  std::sort(found.unlisted.begin(), found.unlisted.end(),
            [](const UnlistedFolder& a, const UnlistedFolder& b) { return a.path < b.path; });
  return ok;
}

File open_walked(const Folder& root, std::string_view relative, const FileId& walked, bool through_links,
                 WalkedOpen& how) {
  // Resolved anew from the tree for each file: a descriptor held for every
  // folder of a large tree would run out.
  std::optional<Folder> at;
  std::size_t begin = 0;
  for (std::size_t end = 0; end < relative.size(); ++end) {
    if (!is_native_separator(relative[end])) continue;
    if (end > begin) {
      Folder::Step step = Folder::Step::failed;
      Folder next = (at ? *at : root).inside(std::string(relative.substr(begin, end - begin)), step, through_links);
      if (step != Folder::Step::reached) {
        how = step == Folder::Step::link ? WalkedOpen::link_on_the_way : WalkedOpen::failed;
        return {};
      }
      at.emplace(std::move(next));
    }
    begin = end + 1;
  }
  bool is_link = false;
  File file = (at ? *at : root).open_file(std::string(relative.substr(begin)), through_links, is_link);
  if (is_link) {
    how = WalkedOpen::link_at_name;
    return {};
  }
  if (!file.is_open()) {
    how = WalkedOpen::failed;
    return {};
  }
  if (file.identity() != walked) {
    how = WalkedOpen::replaced;
    return {};
  }
  how = WalkedOpen::opened;
  return file;
}

}  // namespace kelsor::host
