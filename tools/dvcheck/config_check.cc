/*
 * Checks the text of a settings file against the settings table and returns findings. Each finding
 * is a line number and a message saying what the reading programs will do instead. Checker first
 * splits the text into sections and key entries the way the INI store reads it, then checks each
 * section and its values against the table. For the hub file it also checks the camera streams
 * against one another, and findings are sorted by line at the end. nearest and edit_distance
 * supply did-you-mean suggestions for unknown names.
 */
#include "tools/dvcheck/config_check.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "lib/settings/settings_table.h"

namespace dvcheck {
namespace {

using dv::cfg::Beyond;
using dv::cfg::Key;
using dv::cfg::Section;
using dv::cfg::Type;

// The INI store's blank: a byte below 33 read as a signed 8-bit number.
bool blank(char c) { return static_cast<signed char>(c) < 33; }

// ASCII only, and other bytes pass through unchanged; it lets section and key names be compared
// without regard to case.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// One key line of a section; line counts from 1 and is where findings about the entry point.
struct Entry {
  std::string key;
  std::string raw;  // the value as written, quotes included
  int line = 0;
};

struct SectionText {
  std::string name;
  int line = 0;
  bool known = false;
  Section kind = Section::kCommon;
  // Stays -1 unless section_kind identifies a stream section; the checks below treat stream >= 0
  // as a stream section.
  int stream = -1;
  bool first = true;  // the first section of its name (the one most programs read)
  std::vector<Entry> entries;

  // Case-insensitive, and the first match wins, so a key repeated in one section reads as its
  // first occurrence.
  const Entry* get(const char* key) const {
    for (const Entry& e : entries) {
      if (strcasecmp(e.key.c_str(), key) == 0) return &e;
    }
    return nullptr;
  }
};

// The value as ConfigGetStr gives it: an opening quote and its closing twin
// removed.
std::string text_value(const std::string& raw) {
  // 'abc' gives abc, 'abc also gives abc, and a lone quote gives the empty string. A closing quote
  // of the other kind is kept.
  if (!raw.empty() && (raw[0] == '\'' || raw[0] == '"')) {
    std::string v = raw.substr(1);
    if (!v.empty() && v.back() == raw[0]) v.pop_back();
    return v;
  }
  return raw;
}

// The value as ConfigGetInt gives it (C base prefixes, stops at the first
// unusable byte, saturates at the 32-bit limits); complete tells whether the
// whole text was a number.
int32_t int_value(const std::string& raw, bool* complete) {
  errno = 0;
  char* end = nullptr;
  // Base 0 means "0x10" reads as 16 and "010" as 8, and "3000000000" saturates to INT32_MAX. Empty
  // text and '5' read as 0 with complete false.
  long long v = std::strtoll(raw.c_str(), &end, 0);
  *complete = end != raw.c_str() && *end == '\0';
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// "is outside 2..30", "is below 1", "is above 255".
std::string out_of_range(const Key& k) {
  // kNoLimit as hi means there is only a lower bound, and INT32_MIN as lo means there is only an
  // upper one.
  if (k.hi == dv::cfg::kNoLimit) return "is below " + std::to_string(k.lo);
  if (k.lo == INT32_MIN) return "is above " + std::to_string(k.hi);
  return "is outside " + std::to_string(k.lo) + ".." + std::to_string(k.hi);
}

class Checker {
 public:
  explicit Checker(std::string logical) : logical_(std::move(logical)) {}

  std::vector<Finding> run(const std::string& text) {
    parse(text);
    for (const SectionText& s : sections_) check_section(s);
    if (logical_ == HUB_CONFIG_FILE) check_streams_together();
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return findings_;
  }

 private:
  void add(int line, std::string text) { findings_.push_back({line, std::move(text)}); }

  void parse(const std::string& text) {
    std::map<std::string, int> first_line;
    int no = 0;
    size_t pos = 0;
    // <= lets a last line without a newline still be read. A trailing newline yields one extra
    // empty line, which is skipped as blank.
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      ++no;
      while (!line.empty() && blank(line.back())) line.pop_back();
      size_t start = 0;
      while (start < line.size() && blank(line[start])) ++start;
      if (start >= line.size()) continue;
      const char first = line[start];
      if (first == '#' || first == ';' || first == '/') continue;
      if (first == '[') {
        // The name runs from after [ to the first ], or to the end of the line without one, and is
        // then trimmed, so "[ camtap " gives camtap.
        std::string name = line.substr(start + 1);
        const size_t close = name.find(']');
        if (close != std::string::npos) name.resize(close);
        size_t a = 0, b = name.size();
        while (a < b && blank(name[a])) ++a;
        while (b > a && blank(name[b - 1])) --b;
        SectionText s;
        s.name = name.substr(a, b - a);
        s.line = no;
        s.known = dv::cfg::section_kind(logical_.c_str(), s.name.c_str(), &s.kind, &s.stream);
        // Section names are matched case-insensitively, and the message points back at the first
        // line with that name.
        auto [it, fresh] = first_line.emplace(lower(s.name), no);
        if (!fresh) {
          s.first = false;
          add(no, "[" + s.name + "]: repeated section (first at line " +
                      std::to_string(it->second) +
                      "); programs read the first, memhub's stream list the last");
        }
        sections_.push_back(std::move(s));
        continue;
      }
      size_t k = start;
      while (k < line.size() && !blank(line[k]) && line[k] != '=') ++k;
      Entry e;
      e.key = line.substr(start, k - start);
      while (k < line.size() && (blank(line[k]) || line[k] == '=')) ++k;
      e.raw = line.substr(k);
      e.line = no;
      // An entry above the first section header is reported and dropped.
      if (sections_.empty()) {
        add(no, e.key + ": outside any section; no program reads it");
        continue;
      }
      sections_.back().entries.push_back(std::move(e));
    }
  }

  // Known names of keys for a section (every stream kind's keys for streams).
  std::vector<std::string> key_names(const SectionText& s) const {
    std::vector<std::string> names;
    size_t n = 0;
    const Key* const* keys = dv::cfg::all_keys(&n);
    for (size_t i = 0; i < n; ++i) {
      const Key& k = *keys[i];
      const bool stream_kind = k.section == Section::kVideo || k.section == Section::kAudio ||
                               k.section == Section::kText;
      // For a stream section every stream kind's keys are candidates, matching what stream_key
      // accepts.
      if (!(k.section == s.kind || (s.stream >= 0 && stream_kind))) continue;
      if (k.indexed < 0) {
        names.push_back(k.name);
      } else {
        // An indexed key expands to name0 .. nameN inclusive, so indexed 2 gives three names.
        for (int j = 0; j <= k.indexed; ++j) names.push_back(k.name + std::to_string(j));
      }
    }
    return names;
  }

  static std::optional<std::string> nearest(const std::string& word,
                                            const std::vector<std::string>& names) {
    // The nearest name; between equally near ones, the one closest in length.
    int best = INT_MAX;
    size_t best_gap = SIZE_MAX;
    std::string found;
    for (const std::string& n : names) {
      const int d = edit_distance(word, n);
      const size_t gap = n.size() > word.size() ? n.size() - word.size() : word.size() - n.size();
      if (d < best || (d == best && gap < best_gap)) {
        best = d;
        best_gap = gap;
        found = n;
      }
    }
    // A word of up to 3 letters allows one edit and a longer word allows two. An empty candidate
    // list leaves best at INT_MAX and yields nothing, and on a full tie the earlier name stays.
    const int limit = word.size() <= 3 ? 1 : 2;
    if (best > limit) return std::nullopt;
    return found;
  }

  // The entry for a key of a stream section: its own kind first, then any
  // stream kind (a text stream may carry a video key; memhub passes it on).
  const Key* stream_key(const SectionText& s, const std::string& key) const {
    // A key of the section's own kind is preferred when several stream kinds define it.
    if (const Key* k = dv::cfg::find_key(s.kind, key.c_str())) return k;
    for (Section kind : {Section::kVideo, Section::kAudio, Section::kText}) {
      if (const Key* k = dv::cfg::find_key(kind, key.c_str())) return k;
    }
    return nullptr;
  }

  void check_section(const SectionText& s) {
    if (!s.known) {
      std::string msg = "[" + s.name + "]: unknown section";
      // In the hub file, a stream_ name that section_kind rejects gets no suggestion.
      if (strncasecmp(s.name.c_str(), "stream_", 7) == 0 && logical_ == HUB_CONFIG_FILE) {
        msg += "; stream numbers are 0..255, memhub skips it";
      } else {
        std::vector<std::string> names;
        for (const char* const* p = dv::cfg::section_names(logical_.c_str()); *p; ++p) {
          names.push_back(*p);
        }
        if (logical_ == HUB_CONFIG_FILE) {
          // A sample of stream section names joins the candidates for suggestions.
          for (int n : {0, 1, 2, 3, 16, 17}) names.push_back("stream_" + std::to_string(n));
        }
        if (auto near = nearest(s.name, names)) msg += "; did you mean [" + *near + "]?";
      }
      add(s.line, msg);
      return;
    }
    std::map<std::string, int> seen;
    for (const Entry& e : s.entries) {
      // Keys are compared case-insensitively, and a repeat is reported and not checked further.
      auto [it, fresh] = seen.emplace(lower(e.key), e.line);
      if (!fresh) {
        add(e.line, e.key + ": repeated in [" + s.name + "] (first at line " +
                        std::to_string(it->second) + "); the programs read the first");
        continue;
      }
      const Key* k =
          s.stream >= 0 ? stream_key(s, e.key) : dv::cfg::find_key(s.kind, e.key.c_str());
      if (k == nullptr) {
        std::string msg = e.key + ": unknown key in [" + s.name + "]";
        if (auto near = nearest(e.key, key_names(s))) msg += "; did you mean " + *near + "?";
        add(e.line, msg);
        continue;
      }
      check_value(s, e, *k);
    }
  }

  void check_value(const SectionText& s, const Entry& e, const Key& k) {
    const std::string who = k.reader;
    if (k.type == Type::kText) {
      const std::string v = text_value(e.raw);
      // A hi of 0 or below sets no length limit for text keys. Above the limit, the message shows
      // the text cut to hi characters.
      if (k.hi > 0 && v.size() > static_cast<size_t>(k.hi)) {
        add(e.line, e.key + ": longer than " + std::to_string(k.hi) + " characters; " + who +
                        " cuts it to \"" + v.substr(0, static_cast<size_t>(k.hi)) + "\"");
      }
      if (strcasecmp(k.name, "type") == 0) check_type(s, e, v);
      if (strcasecmp(k.name, "motion_mask") == 0) check_mask(e, v);
      return;
    }
    bool complete = false;
    const int32_t v = int_value(e.raw, &complete);
    // used is what the reading program ends up with after apply, whether or not the text was a
    // complete number.
    const int32_t used = k.apply(v, s.stream);
    // An incomplete number is reported once and not range-checked. A quoted value starts with a
    // quote, which strtoll cannot read, so it is 0.
    if (!complete) {
      const bool quoted = !e.raw.empty() && (e.raw[0] == '\'' || e.raw[0] == '"');
      add(e.line, e.key + " = " + e.raw + ": " +
                      (quoted ? std::string("a quoted number reads as 0")
                              : std::string("not a number; it reads as ") + std::to_string(v)) +
                      "; " + who + " uses " + std::to_string(used));
      return;
    }
    // Which widths camtap can code depends on the cameras together.
    if (k.section == Section::kVideo && strcasecmp(k.name, "width") == 0) return;
    // A zero_unset key accepts 0 even when 0 is outside its range.
    if (k.accepts(v) || (k.zero_unset && v == 0)) return;
    std::string msg = e.key + " = " + e.raw + " " + out_of_range(k) + "; ";
    switch (k.beyond) {
      case Beyond::kClamp:
      case Beyond::kDefault:
        msg += who + " uses " + std::to_string(used);
        break;
      case Beyond::kAsIs:
        msg += who + " takes it as it is" + (k.note ? std::string(": ") + k.note : "");
        break;
      case Beyond::kRefused:
        // When the key has a note, the note replaces the refusal text.
        msg += k.note ? k.note : who + " refuses it";
        break;
    }
    add(e.line, msg);
  }

  void check_type(const SectionText& s, const Entry& e, const std::string& v) {
    // Matched case-insensitively; a near miss such as T_VIDOE is one swap away and gets a
    // suggestion.
    static const std::vector<std::string> kinds = {"T_UNDEF", "T_VIDEO", "T_AUDIO",
                                                   "T_TEXT",  "T_IMAGE", "T_BINARY"};
    for (const std::string& k : kinds) {
      if (strcasecmp(k.c_str(), v.c_str()) == 0) return;
    }
    std::string msg =
        "type = " + e.raw + ": unknown stream kind; memhub leaves [" + s.name + "] out";
    if (auto near = nearest(v, kinds)) msg += "; did you mean " + *near + "?";
    add(e.line, msg);
  }

  void check_mask(const Entry& e, const std::string& v) {
    // An empty mask passes the hex test and is then reported as 0 hex digits.
    const bool hex = std::all_of(
        v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!hex) {
      add(e.line,
          "motion_mask: holds characters that are not hex digits; camtap reads such a "
          "pair as 00 (watched)");
    } else if (v.size() != 100) {
      add(e.line, "motion_mask: " + std::to_string(v.size()) +
                      " hex digits; camtap reads 100 (one bit per two macroblocks)" +
                      (v.size() < 100 ? ", the rest stays watched but does not count" : ""));
    }
  }

  // Case-insensitive, and later repeats of a name are skipped, so the cross-stream checks use the
  // section marked first.
  const SectionText* section(const std::string& name) const {
    for (const SectionText& s : sections_) {
      if (s.first && strcasecmp(s.name.c_str(), name.c_str()) == 0) return &s;
    }
    return nullptr;
  }

  // The number camtap works with for a key of a section (missing: default).
  static int32_t number_of(const SectionText& s, const Key& k) {
    // A value that is not a complete number still goes through apply; check_value reports it
    // separately.
    const Entry* e = s.get(k.name);
    if (e == nullptr) return k.default_for(s.stream);
    bool complete = false;
    return k.apply(int_value(e->raw, &complete), s.stream);
  }

  static bool on(const SectionText& s) {
    const Entry* e = s.get("ON");
    bool complete = false;
    // A missing ON key, a quoted value or a non-number reads as off.
    return e != nullptr && int_value(e->raw, &complete) != 0;
  }

  // What camtap and memhub make of the stream sections together.
  void check_streams_together() {
    const SectionText* camtap = section("camtap");
    bool ntsc = false;
    if (camtap != nullptr) {
      if (const Entry* e = camtap->get("ntsc")) {
        bool complete = false;
        ntsc = int_value(e->raw, &complete) != 0;
      }
    }
    // A height above 300 is halved before the comparison, so 576 counts as 288 and 480 as 240.
    const int std_height = ntsc ? 240 : 288;
    const Key* width_key = dv::cfg::find_key(Section::kVideo, "width");
    const Key* height_key = dv::cfg::find_key(Section::kVideo, "height");

    int active = 0;
    int base_width = 0;
    std::string base_name;
    // Only stream_0 .. stream_3 count as cameras here. The first camera that is on sets the width
    // the others must match. A camera with a different width is reported and left out of active
    // and of the width check.
    for (int c = 0; c < 4; ++c) {
      const SectionText* s = section("stream_" + std::to_string(c));
      if (s == nullptr || !on(*s)) continue;
      int32_t height = number_of(*s, *height_key);
      if (height > 300) height /= 2;
      if (height != std_height) {
        const Entry* e = s->get("height");
        add(e ? e->line : s->line,
            "[" + s->name + "]: height " + (e ? e->raw : std::to_string(height)) + " with " +
                (ntsc ? "NTSC" : "PAL/SECAM") + "; camtap uses " + std::to_string(std_height));
      }
      const int32_t width = number_of(*s, *width_key);
      if (active == 0) {
        base_width = width;
        base_name = s->name;
      } else if (width != base_width) {
        const Entry* e = s->get("width");
        add(e ? e->line : s->line, "[" + s->name + "]: width " + std::to_string(width) +
                                       " differs from " + std::to_string(base_width) + " of [" +
                                       base_name + "], the first camera; camtap leaves camera " +
                                       std::to_string(c) + " off");
        continue;
      }
      // The width's own range and its multiple-of-16 rule are checked only on the first camera,
      // because check_value skips video widths.
      if (active == 0 && (!width_key->accepts(width) || width % 16 != 0)) {
        const Entry* e = s->get("width");
        add(e ? e->line : s->line,
            "[" + s->name + "]: width " + std::to_string(width) + "; " + width_key->note);
      }
      ++active;
    }
    if (active == 0) {
      const SectionText* s0 = section("stream_0");
      add(s0 ? s0->line : 0, "no camera is on in [stream_0] .. [stream_3]; camtap stops");
    }
    if (camtap != nullptr) {
      if (const Entry* e = camtap->get("auto_mode")) {
        bool complete = false;
        // Only a nonzero auto_mode is compared with the count of cameras that passed the width
        // comparison.
        if (int_value(e->raw, &complete) != 0 && active != 2) {
          add(e->line, "auto_mode needs exactly two cameras, " + std::to_string(active) +
                           (active == 1 ? " is" : " are") + " on; camtap stops");
        }
      }
    }

    for (const SectionText& s : sections_) {
      // Every stream number is checked here, not only 0..3, and only the first section of each
      // name is used.
      if (!s.first || s.stream < 0 || !on(s)) continue;
      for (const char* key : {"type", "codec", "name"}) {
        if (s.get(key) == nullptr) {
          add(s.line, "[" + s.name + "]: on, but without " + key + "; memhub leaves it out");
        }
      }
      if (s.kind == Section::kAudio && s.get("rate") == nullptr) {
        add(s.line, "[" + s.name + "]: on, but without rate; camtap sends no sound on it");
      }
      if (s.kind == Section::kVideo || s.kind == Section::kAudio) {
        const Key* drep = dv::cfg::find_key(s.kind, "drep");
        // drep names a stream number, or its default when the key is missing, and the target must
        // exist as the first section of that name.
        const int32_t target = number_of(s, *drep);
        const SectionText* t = section("stream_" + std::to_string(target));
        const Entry* e = s.get("drep");
        const std::string what = s.kind == Section::kVideo ? "motion" : "sound";
        if (t == nullptr) {
          add(e ? e->line : s.line, "[" + s.name + "]: its " + what + " texts go to stream " +
                                        std::to_string(target) +
                                        ", which is not configured; the hub refuses them");
        }
      }
    }
  }

  // logical_ selects the hub-only checks, sections_ keeps file order, and findings_ collects
  // findings in check order until run sorts them.
  std::string logical_;
  std::vector<SectionText> sections_;
  std::vector<Finding> findings_;
};

}  // namespace

// Case-insensitive edit distance in which inserting, deleting or changing a letter, or swapping
// two adjacent letters, each costs 1. For example, "wdith" and "width" are 1 apart through the
// swap rule.
int edit_distance(const std::string& a0, const std::string& b0) {
  const std::string a = lower(a0), b = lower(b0);
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// A new Checker per call carries no sections or findings from one text to the next.
std::vector<Finding> check_text(const std::string& logical, const std::string& text) {
  return Checker(logical).run(text);
}

}  // namespace dvcheck
