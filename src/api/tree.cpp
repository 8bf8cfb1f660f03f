#include <string>
#include <unordered_set>

#include "api/internal.h"
#include "host/dos_search.h"
#include "host/paths.h"
#include "run/run.h"
#include "run/screening.h"

namespace kelsor {

std::vector<TreeFile> plan_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                std::string_view suffix) {
  // As -s takes it: outputs stay in their folder, and their names can be shown.
  suffix = output_suffix(suffix);
  if (suffix.empty()) {
    throw Error(Error::Kind::options,
                "the suffix must hold no separators or control characters nor end in a dot, such as NEW or txt");
  }
  std::string root = utf8_name(source);
  std::string out = utf8_name(target);
  // Neither is looked at by a name the system would cut at its NUL.
  for (const std::string& name : {root, out}) {
    if (holds_nul(name)) throw Error(Error::Kind::file, std::string(nul_in_name), name);
  }
  if (!host::is_folder(root)) throw Error(Error::Kind::file, "not a folder", root);
  if (host::native_prefix_length(root) != root.size()) root += host::separator();
  if (!out.empty() && host::native_prefix_length(out) != out.size()) out += host::separator();

  // The same walk as -r's: links in the tree are not followed, and the
  // outputs' folder is never walked (a second run would take the first's
  // outputs).
  const host::Folder tree(root);
  if (!tree.is_open()) throw Error(Error::Kind::file, "cannot read this folder: " + host::last_error(), root);
  host::TreeWalk walk;
  host::walk_tree(tree, walk, host::identity_of(utf8_name(target)));

  std::vector<TreeFile> plan;
  plan.reserve(walk.unlisted.size() + walk.files.size());
  for (const host::UnlistedFolder& folder : walk.unlisted) {
    plan.push_back({path_of(root + folder.path), {}, "cannot read this folder: " + folder.reason, true});
  }
  std::unordered_set<std::string> produced;
  for (const host::WalkedFile& walked : walk.files) {
    const std::string& rel = walked.path;
    const std::size_t cut = host::native_prefix_length(rel);
    const Match match = whole_name_match(std::string_view(rel).substr(cut));
    const std::string output = out + rel.substr(0, cut) + match.base + "." + std::string(suffix);
    TreeFile file{path_of(root + rel), path_of(output), {}, false};
    if (const std::string* extension = skipped_extension(match)) {
      file.refused = "not converted: " + skip_listed_because(*extension);
      file.output.clear();
    } else if (!produced.insert(host::file_name_key(output)).second) {
      file.refused = "not converted: its output " + output + " comes from an earlier input";
    }
    plan.push_back(std::move(file));
  }
  return plan;
}

}  // namespace kelsor
