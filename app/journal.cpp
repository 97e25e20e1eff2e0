/*
 * Writes and reads the undo journal of a rename batch. JournalWriter::begin opens a log in the
 * first place that takes it, and writes and syncs the header line. intend then appends rename
 * records before the renames, not_made marks records that did not happen, and finish writes the
 * done line and seals the log. parse_journal reads a log back: it cuts it at the first NUL, then
 * reads the header. Rename lines go through the fast LineReader and other lines through the JSON
 * reader. Entries marked notMade are dropped at the end, and a log without a header is read as the
 * older single-object form.
 */
#include "app/journal.h"

#include "app/undo_logs.h"
#include "contract/json.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstring>

namespace lumbra {

namespace {

// Written under lumbraUndo; head_of accepts any integer there, so the number itself is not checked
// when reading.
constexpr int FORMAT = 2;

std::string header_line(std::uint64_t batch, long long time) {
  Json line = json_object(3);
  line["lumbraUndo"] = FORMAT;
  line["batch"] = batch;
  line["time"] = time;
  return dump_compact(line) + "\n";
}

// Whether any of eight bytes is a control character, '"' or '\\'.
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // below sets a byte's high bit when that byte is less than n; the ~x term keeps bytes of 0x80
  // and up from counting. XOR with a repeated quote or backslash turns exactly those bytes into
  // zero, which "below 1" then finds.
  const auto below = [&](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & highs; };
  return (below(word, 0x20) | below(word ^ (ones * '"'), 1) | below(word ^ (ones * '\\'), 1)) != 0;
}

// A JSON string, written by hand: a batch writes one line per rename and a
// general encoder would cost more than the rename itself. Path texts are
// valid UTF-8, so only quotes, backslashes and control characters need escapes;
// the rest is copied in runs, eight bytes judged at a time.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // run marks the first byte not yet copied; safe bytes are passed over and copied in one append
  // when an escape byte or the end is reached.
  std::size_t run = 0, i = 0;
  while (i < text.size()) {
    // With fewer than eight bytes left, or a word that holds an escape byte, the loop falls
    // through to the one-byte check.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (!needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    if (byte < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
    }
    // The escaped byte is already written, so copying resumes just after it.
    run = ++i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_number(std::string& out, std::uint64_t value) {
  // Twenty digits hold any 64-bit unsigned value, whose largest is 18446744073709551615.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_entry(std::string& out, std::string_view from, std::string_view to,
                  const std::optional<platform::FileId>& id) {
  out += "{\"from\":";
  append_string(out, from);
  out += ",\"to\":";
  append_string(out, to);
  if (id) {
    out += ",\"dev\":";
    append_number(out, id->dev);
    out += ",\"ino\":";
    append_number(out, id->ino);
    // A zero born is left out; rename_line and the JSON path both read a missing born as 0, so the
    // two forms read back alike.
    if (id->born != 0) {
      out += ",\"born\":";
      append_number(out, id->born);
    }
  }
  out += "}\n";
}

std::string one_number_line(const char* key, std::size_t value) {
  return fmt::format("{{\"{}\":{}}}\n", key, value);
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> whole_number(const Json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// A rename line exactly as append_entry writes it, read without building a
// JSON value: undo reads one per file. Anything else goes to the JSON reader.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    // The position moves only on a match, so a failed optional try such as the born key leaves the
    // reader where it was.
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }

  std::optional<std::string> string() {
    if (!literal("\"")) return std::nullopt;
    std::string out;
    for (;;) {
      const std::size_t stop = text_.find_first_of("\"\\", at_);
      if (stop == std::string_view::npos) return std::nullopt;
      const std::string_view run = text_.substr(at_, stop - at_);
      // Raw control bytes are refused because append_string never writes them unescaped.
      for (const char c : run)
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      out.append(run);
      at_ = stop + 1;
      if (text_[stop] == '"') return out;
      if (at_ >= text_.size()) return std::nullopt;
      const char escaped = text_[at_++];
      if (escaped == '"' || escaped == '\\') {
        out.push_back(escaped);
      } else if (escaped == 'u' && text_.substr(at_).starts_with("00") && at_ + 4 <= text_.size()) {
        unsigned value = 0;
        for (const char h : text_.substr(at_ + 2, 2)) {
          const int digit = h >= '0' && h <= '9'   ? h - '0'
                            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                   : -1;
          if (digit < 0) return std::nullopt;
          value = value * 16 + static_cast<unsigned>(digit);
        }
        if (value >= 0x20) return std::nullopt;
        out.push_back(static_cast<char>(value));
        at_ += 4;
      } else {
        return std::nullopt;
      }
    }
  }

  std::optional<std::uint64_t> number() {
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const unsigned digit = static_cast<unsigned>(text_[at_++] - '0');
      // The overflow test comes before the multiply. With value 1844674407370955161, digit 5 still
      // fits and gives UINT64_MAX, but digit 6 fails.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    const std::size_t length = at_ - start;
    // Leading zeros such as "07" are refused as JSON refuses them; a lone "0" passes.
    if (length == 0 || (length > 1 && text_[start] == '0')) return std::nullopt;
    return value;
  }

  bool at_end() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Accepts only the exact byte layout append_entry writes with an id. A record with other key
// order, spacing or no dev and ino returns nothing, and parse_journal hands it to the JSON reader.
std::optional<JournalEntry> rename_line(std::string_view text) {
  LineReader r(text);
  if (!r.literal("{\"from\":")) return std::nullopt;
  auto from = r.string();
  if (!from || !r.literal(",\"to\":")) return std::nullopt;
  auto to = r.string();
  if (!to || !r.literal(",\"dev\":")) return std::nullopt;
  const auto dev = r.number();
  if (!dev || !r.literal(",\"ino\":")) return std::nullopt;
  const auto ino = r.number();
  if (!ino) return std::nullopt;
  // born starts at 0 so a line without it passes; a malformed born number empties it and the line
  // is refused.
  std::optional<std::uint64_t> born = 0;
  if (r.literal(",\"born\":")) born = r.number();
  if (!born || !r.literal("}") || !r.at_end()) return std::nullopt;
  return JournalEntry{std::move(*from), std::move(*to), platform::FileId{*dev, *ino, *born}};
}

std::optional<Journal> head_of(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  const Json* format = member(line, "lumbraUndo");
  if (format == nullptr || !format->is_number_integer()) return std::nullopt;
  Journal journal;
  // A missing or non-unsigned batch reads as 0; time stays 0 unless it is an integer.
  journal.batch = whole_number(member(line, "batch")).value_or(0);
  if (const Json* time = member(line, "time"); time && time->is_number_integer())
    journal.time = time->get<long long>();
  return journal;
}

// A log of an earlier version: one object of new path → old path.
JournalRead parse_legacy(std::string_view bytes) {
  JournalRead out;
  // Sorted by the new path's bytes; a repeated key keeps its last value.
  const auto parsed = read_json_sorted(bytes);
  if (!parsed) {
    out.error = parsed.error;
    return out;
  }
  const nlohmann::json& log = *parsed.value;
  if (!log.is_object()) {
    out.error = "invalid type: " + describe_json(Json(log)) + ", expected a map";
    return out;
  }
  Journal journal;
  for (auto it = log.begin(); it != log.end(); ++it) {
    if (!it->is_string()) {
      out.error = "invalid type: " + describe_json(Json(*it)) + ", expected a string";
      return out;
    }
    // Each key, the new path, becomes the entry's to and its value the from; these entries carry
    // no file identity.
    journal.entries.push_back({it->get<std::string>(), it.key(), std::nullopt});
  }
  out.journal = std::move(journal);
  return out;
}

}  // namespace

std::optional<Journal> parse_journal_head(std::string_view bytes) {
  const std::size_t end = bytes.find('\n');
  // Without a newline there is no header line, so parse_journal takes the bytes as the older form.
  if (end == std::string_view::npos) return std::nullopt;
  const auto first = read_json(bytes.substr(0, end), false);
  return first ? head_of(*first.value) : std::nullopt;
}

JournalRead parse_journal(std::string_view bytes) {
  // A batch cut short leaves the space reserved ahead of its records as zeros,
  // and a record cut short may have holes: no record holds a zero byte, and
  // nothing from the first one on was ever acted on.
  bytes = bytes.substr(0, bytes.find('\0'));
  auto head = parse_journal_head(bytes);
  if (!head) return parse_legacy(bytes);
  JournalRead out;
  Journal& journal = *head;
  std::vector<bool> not_made;
  std::size_t at = bytes.find('\n') + 1;
  for (std::size_t number = 2; at < bytes.size(); ++number) {
    std::size_t end = bytes.find('\n', at);
    const bool torn = end == std::string_view::npos;
    if (torn) end = bytes.size();
    const std::string_view text = bytes.substr(at, end - at);
    at = end + 1;
    // Blank lines are skipped but still counted, so error line numbers match the file.
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (auto entry = rename_line(text)) {
      journal.entries.push_back(std::move(*entry));
      not_made.push_back(false);
      continue;
    }
    const auto line = read_json(text, false);
    // A line cut short by a crash is the last one, and its rename never began.
    if (!line && torn) break;
    const auto wrong = [&](const std::string& why) {
      out.error = fmt::format("第 {} 行：{}", number, why);
      return out;
    };
    if (!line) return wrong(line.error);
    const Json& record = *line.value;
    if (!record.is_object())
      return wrong("invalid type: " + describe_json(record) + ", expected a map");
    // A record with from is a rename; its identity is kept only when dev and ino are both unsigned
    // integers, with born defaulting to 0.
    if (const Json* from = member(record, "from")) {
      const Json* to = member(record, "to");
      if (!from->is_string() || to == nullptr || !to->is_string())
        return wrong("一条改名记录缺少 from 或 to");
      JournalEntry entry{from->get<std::string>(), to->get<std::string>(), std::nullopt};
      const auto dev = whole_number(member(record, "dev"));
      const auto ino = whole_number(member(record, "ino"));
      if (dev && ino)
        entry.id = platform::FileId{*dev, *ino, whole_number(member(record, "born")).value_or(0)};
      journal.entries.push_back(std::move(entry));
      not_made.push_back(false);
    } else if (const Json* index = member(record, "notMade")) {
      const auto k = whole_number(index);
      // The index counts rename records from 0 in the order read, as records_ does in the writer;
      // it must name a record already read.
      if (!k || *k >= not_made.size()) return wrong("notMade 指向不存在的记录");
      not_made[*k] = true;
    } else if (member(record, "undoing")) {
      journal.undoing = true;
    } else if (const Json* done = member(record, "done")) {
      const auto n = whole_number(done);
      if (!n) return wrong("done 不是个数");
      // A later done line replaces an earlier one.
      journal.done = *n;
    } else {
      return wrong("不认识的记录：" + describe_json(record));
    }
  }
  std::size_t kept = 0;
  // Compacts in place, keeping order: of entries 0 to 3 with 1 marked not made, 0, 2 and 3 remain.
  for (std::size_t k = 0; k < journal.entries.size(); ++k)
    if (!not_made[k]) {
      if (kept != k) journal.entries[kept] = std::move(journal.entries[k]);
      ++kept;
    }
  journal.entries.resize(kept);
  out.journal = std::move(journal);
  return out;
}

std::string encode_journal(const Journal& journal) {
  std::string out = header_line(journal.batch, journal.time);
  for (const JournalEntry& e : journal.entries) append_entry(out, e.from, e.to, e.id);
  // The rewritten log carries no notMade or undoing line, and its done count equals its entries,
  // so it reads back as a finished batch with every entry made.
  out += one_number_line("done", journal.entries.size());
  return out;
}

std::optional<JournalWriter> JournalWriter::begin(FileOps& ops, std::string* error) {
  // A clock set before 1970 gives 0 rather than a negative time.
  const long long seconds =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
  // The batch number is taken once, so every place tried gets the same header.
  const std::string header = header_line(next_batch_number(), seconds);
  std::string first_error;
  // Places are tried in order; the first that opens the file and syncs the header wins, and on
  // total failure the reason from the first place that failed is reported.
  for (const LogPlace& place : log_places()) {
    const std::string stem = fmt::format("lumbra_undo_{}", seconds);
    std::string why;
    platform::LogFile log;
    if (place.shared) {
      log = platform::LogFile::create(place.folder, stem + ".json", true, &why);
    } else {
      // Two batches in one second each keep a log of their own.
      for (unsigned n = 1; n <= 100 && !log.is_open(); ++n)
        log = platform::LogFile::create(
            place.folder, n == 1 ? stem + ".json" : fmt::format("{}-{}.json", stem, n), false,
            &why);
    }
    if (log.is_open()) {
      JournalWriter writer(ops, std::move(log));
      int failed = 0;
      // The header is appended and synced before the writer is returned, so the log is on disk
      // before any rename.
      if (ops.append(writer.log_, header, &failed) && writer.log_.sync(&failed)) {
        writer.log_.map_for_appends();
        return writer;
      }
      why = platform::os_error_text(failed);
      // A place whose header failed loses its file, so it leaves no empty log behind.
      writer.discard();
    }
    if (first_error.empty()) first_error = why;
  }
  if (error) *error = first_error;
  return std::nullopt;
}

bool JournalWriter::write(const std::string& bytes, std::string* error) {
  int failed = 0;
  if (ops_->append(log_, bytes, &failed)) return true;
  if (error) *error = platform::os_error_text(failed);
  return false;
}

std::optional<std::size_t> JournalWriter::intend(const std::vector<Intent>& intents,
                                                 std::string* error) {
  // A record's bytes besides its paths: keys, quotes and three numbers of up to 20 digits.
  constexpr std::size_t RECORD_FRAME = 102;
  std::size_t size = 0;
  for (const Intent& i : intents) size += i.from->size() + i.to->size() + RECORD_FRAME;
  std::string bytes;
  bytes.reserve(size);
  for (const Intent& i : intents) append_entry(bytes, *i.from, *i.to, i.id);
  if (!write(bytes, error)) return std::nullopt;
  // records_ numbers every rename recorded in this log; the returned index is the one a later
  // notMade line refers to.
  const std::size_t first = records_;
  records_ += intents.size();
  unsynced_ += intents.size();
  // Counted per record: intents of 1000 and then 30 bring a sync at 1030, after which the count
  // restarts at 0.
  if (unsynced_ >= JOURNAL_SYNC_EVERY) {
    int failed = 0;
    if (!log_.sync(&failed)) {
      if (error) *error = platform::os_error_text(failed);
      return std::nullopt;
    }
    unsynced_ = 0;
  }
  return first;
}

void JournalWriter::not_made(std::size_t index) {
  // Lost with a crash it costs nothing: undo finds the file still at its old name.
  write(one_number_line("notMade", index), nullptr);
}

bool JournalWriter::finish(std::size_t made, std::string* error) {
  // The done line goes first, then seal and sync; any failure returns false with the system's
  // error text.
  if (!write(one_number_line("done", made), error)) return false;
  int failed = 0;
  if (log_.seal(&failed) && log_.sync(&failed)) return true;
  if (error) *error = platform::os_error_text(failed);
  return false;
}

void JournalWriter::discard() {
  log_.seal(nullptr);
  platform::remove_file(log_.path());
  // The writer is left holding an empty log after its file is removed.
  log_ = platform::LogFile();
}

}  // namespace lumbra
