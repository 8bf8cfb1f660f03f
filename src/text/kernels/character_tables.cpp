// The tables of the character converter's plain text, from the rules of
// plain text and the GB tables.
#include "text/gb_tables.h"
#include "text/kernels/characters.h"
#include "text/rules.h"

namespace kelsor::plain_text {
namespace {

// Leads 0x81 to 0xFE make the 126 rows and trails 0x40 to 0xFF the 192 cells that the fill loops
// below write.
static_assert(CharacterTables::gbk_rows == gb::detail::gbk_lead_count &&
              CharacterTables::gbk_cells == gb::detail::gbk_row_size);
static_assert(CharacterTables::gb2312_rows == gb::detail::gb2312_row_count &&
              CharacterTables::gb2312_cells == gb::detail::gb2312_cell_count);

// An ASCII character of plain text, packed, by the rules of plain text.
std::uint32_t pack_plain_ascii(unsigned c, bool utf8) {
  const rules::PlainOutput r = rules::plain_output(c);
  // With a count of 2 the same byte fills both output positions.
  if (r.pair == 0) return r.byte | (r.count == 2 ? std::uint32_t{r.byte} << 8 : 0) | std::uint32_t{r.count} << 24;
  if (!utf8) return pack_pair(r.pair);
  const char32_t cp = rules::full_width_code_point(c);
  // Without a full-width code point, the character takes the one its GB pair decodes to.
  return pack_utf8(
      cp != 0 ? cp
              : gb::gbk_to_unicode(static_cast<unsigned char>(r.pair >> 8), static_cast<unsigned char>(r.pair & 0xFF)));
}

}  // namespace

const CharacterTables& character_tables() {
  // The first call builds the tables; other threads calling meanwhile wait for it.
  static const CharacterTables tables = [] {
    CharacterTables t{};
    for (const bool utf8 : {false, true}) {
      for (const bool keep : {false, true}) {
        for (unsigned c = 0; c < 128; ++c) {
          t.entries[CharacterTables::ascii_at(utf8, keep) + c] =
              stops_plain_run(c, keep) ? packed_stop : pack_plain_ascii(c, utf8);
        }
      }
    }
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
      for (unsigned trail = 0x40; trail <= 0xFF; ++trail) {
        const char32_t cp = gb::gbk_to_unicode(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail));
        // No character must stay 0: pack_utf8(0) gives 0x01000000, which pairs_by_table() would
        // take for a one-byte character.
        const std::uint32_t e = cp == 0 ? 0 : pack_utf8(cp);
        t.entries[CharacterTables::gbk_at + std::size_t{lead - 0x81} * CharacterTables::gbk_cells + (trail - 0x40)] = e;
        // Tested before the subtractions, which would wrap below 0xA1; pairs refused here keep the
        // 0 from t{}. The pair 0xB0 0xA1 is row 15, cell 0, so entry 1410 from gb2312_at.
        if (gb::is_gb2312(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail))) {
          t.entries[CharacterTables::gb2312_at + std::size_t{lead - 0xA1} * CharacterTables::gb2312_cells +
                    (trail - 0xA1)] = e;
        }
      }
    }
    return t;
  }();
  return tables;
}

}  // namespace kelsor::plain_text
