// The table module: dBASE III tables (.DBF) with a FoxPro-style compound index (.CDX).
#include "xbase/xbase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>
#include <utility>

#include "common/ascii.h"
#include "common/little_endian.h"
#include "common/shown_name.h"
#include "platform/output_files.h"
#include "xbase/table_data.h"

namespace xbase {

namespace {

// Names compare without regard to ASCII case. The sizes are compared first because std::equal here
// reads as many characters from b as a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                             [](char x, char y) {
                                               return suite::ascii_upper(x) == suite::ascii_upper(y);
                                             });
}

}  // namespace

// errno must still be that of the failed call, so callers do no other system work before this or
// restore errno first. Nothing here clears failed again, and close() returns io_error because of
// it even when its own writes succeed.
void report(TableData& t, const char* what) {
  if (t.failed) return;
  t.failed = true;
  std::fprintf(t.console, "dBASE error: %s \"%s\": %s\n", what, suite::ShownName(t.file_name).c_str(),
               std::strerror(errno));
}

namespace {

// Field-sized copies, a word at a time. Knowing a copy to be at most 255 bytes, GCC
// expands memcpy and memset into "rep movsq" and "rep stosq", whose start-up costs more
// than the few dozen bytes of a field: this was the dearest step of a detail row.
void copy_short(std::uint8_t* to, const char* from, std::size_t n) {
  // Exactly n bytes are touched, with no overlap past the end: 19 bytes go as two words and three
  // single bytes. The next field starts right behind.
  for (; n >= 8; n -= 8, to += 8, from += 8) std::memcpy(to, from, 8);
  for (; n > 0; --n) *to++ = static_cast<std::uint8_t>(*from++);
}

void blank_short(std::uint8_t* to, std::size_t n) {
  constexpr std::uint64_t blanks = 0x2020202020202020ull;
  for (; n >= 8; n -= 8, to += 8) std::memcpy(to, &blanks, 8);
  for (; n > 0; --n) *to++ = 0x20;
}

/// Reports a failed write of the writer thread, with the error it met.
bool writer_result(TableData& t, int error) {
  // errno belongs to one thread, so the writer's error arrives as a number and is put into this
  // thread's errno for report to read.
  if (error == 0) return true;
  errno = error;
  report(t, "cannot write table");
  return false;
}

/// Writes everything gathered, the writer's queue first: afterwards the file holds
/// every row, and any write may go anywhere.
bool flush_pending(TableData& t) {
  // The queue is waited for even when nothing is gathered here, since callers go on to read the
  // file or write elsewhere in it. A failure there does not keep this buffer from being written,
  // but it still makes the result false.
  const bool queued = !t.writer || writer_result(t, t.writer->wait_idle());
  if (t.pending_size == 0) return queued;
  const bool ok = t.files->write_at(t.dbf, static_cast<std::uint64_t>(t.pending_at), t.pending.get(), t.pending_size);
  if (!ok) report(t, "cannot write table");
  // append_in_place_first hands out rows from this buffer without clearing them, so the used part
  // must be blank again. This happens after a failed write too; the gathered bytes are not tried a
  // second time.
  std::memset(t.pending.get(), 0x20, t.pending_size);
  t.pending_size = 0;
  return ok && queued;
}

/// Starts a new gathered write at `pos`, straight after the full buffer: that buffer
/// goes to the writer thread, and a blank one takes its place.
bool continue_pending(TableData& t, off_t pos) {
  // The thread is started only when a first buffer is full, so a small table does without one.
  if (!t.writer) {
    try {
      t.writer = std::make_unique<BufferWriter>(*t.files, t.dbf);
    } catch (const std::system_error&) {
      // No thread to be had: the table writes its buffers itself, as it can.
      if (!flush_pending(t)) return false;
      // The flush has emptied the buffer and left it blank, so the same buffer serves on from the
      // new position.
      t.pending_at = pos;
      return true;
    }
  }
  int error = 0;
  // The full buffer's size and position go along with it, so both are reset only after the
  // exchange. From here on the old buffer is the writer's, and pointers into it must no longer be
  // used.
  t.pending = t.writer->exchange(std::move(t.pending), t.pending_size, t.pending_at, error);
  t.pending_size = 0;
  t.pending_at = pos;
  return writer_result(t, error);
}

/// Makes `size` more bytes at `pos` fit the gathered writes; false when a write failed.
bool make_room(TableData& t, off_t pos, std::size_t size) {
  if (!t.pending) t.pending = blank_buffer();
  // Only bytes that continue the gathered ones may join them: with 60 bytes gathered from 97 on,
  // that is position 157 alone. An empty buffer follows nothing and takes its position further
  // down.
  const bool follows = t.pending_size != 0 && pos == t.pending_at + static_cast<off_t>(t.pending_size);
  if (follows && t.pending_size + size <= kPendingLimit) return true;
  if (follows) return continue_pending(t, pos);
  // A write to another place, such as the header, waits here until older rows are in the file, so
  // none of them can land on top of it later.
  if (!flush_pending(t)) return false;
  t.pending_at = pos;
  return true;
}

// A small write is only copied into the buffer, so true does not mean that it is in the file yet;
// its error may show up in a later write or flush.
bool write_at(TableData& t, off_t pos, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // A piece this large would not fit the buffer, so it goes straight to the file, after the
  // gathered bytes to keep the order of writes.
  if (size >= kPendingLimit) {
    if (!flush_pending(t)) return false;
    if (t.files->write_at(t.dbf, static_cast<std::uint64_t>(pos), bytes, size)) return true;
    report(t, "cannot write table");
    return false;
  }
  if (!make_room(t, pos, size)) return false;
  std::memcpy(t.pending.get() + t.pending_size, bytes, size);
  t.pending_size += size;
  return true;
}

// Rows count from 1: with a header of 97 bytes and rows of 21, row 3 starts at 97 + 2 * 21 = 139.
// Row count + 1 gives the place of the end mark. The casts keep the product from being worked out
// in 32 bits.
off_t row_pos(const TableData& t, std::uint32_t row) {
  return static_cast<off_t>(t.header_length) + static_cast<off_t>(row - 1) * t.record_length;
}

// Builds the header afresh from the table's state: 32 fixed bytes, 32 for each field and the end
// byte. Two fields make 97 bytes, with the descriptors at 32 and 64 and the end byte at 96.
std::vector<std::uint8_t> table_header(const TableData& t) {
  std::vector<std::uint8_t> h(t.header_length, 0);
  DbfDate d = t.fixed_date.value_or(DbfDate{1900, 1, 1});
  if (!t.fixed_date) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    d = DbfDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  }
  h[0] = kVersionNoMemo;
  // The year is one byte counted from 1900, so 2024 is stored as 124; years outside 1900 to 2155
  // are held at the nearest end.
  h[1] = static_cast<std::uint8_t>(std::clamp(d.year - 1900, 0, 255));
  h[2] = static_cast<std::uint8_t>(d.month);
  h[3] = static_cast<std::uint8_t>(d.day);
  suite::encode_fixed32(&h[4], t.count);
  suite::encode_fixed16(&h[8], t.header_length);
  suite::encode_fixed16(&h[10], t.record_length);
  h[28] = t.tags.empty() ? 0 : kFlagStructuralIndex;
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    std::uint8_t* d32 = &h[32 + 32 * i];
    const FieldInfo& f = t.fields[i];
    // valid_definition allows at most 10 name bytes, so the eleventh stays zero and ends the name.
    std::memcpy(d32, f.name.data(), f.name.size());
    d32[11] = static_cast<std::uint8_t>(f.type);
    d32[16] = f.width;
    d32[17] = f.decimals;
  }
  h[t.header_length - 1] = kHeaderEnd;
  return h;
}

// ---- rows ----

void commit(TableData& t) {
  // Puts edits of the record buffer back into the current row. The operations that move to another
  // row, search or write the files call this first, or the edits would be lost or missed. Row 0
  // means that the buffer belongs to no row.
  if (!t.changed || t.current == 0) return;
  t.changed = false;
  if (t.resident) {
    // The stored row still holds the old bytes here. They are needed to see which keys changed and
    // to find the old entries, so the copy over them comes last.
    std::uint8_t* old = t.rows.data() + static_cast<std::size_t>(t.current - 1) * t.record_length;
    for (TagInfo& tag : t.tags) {
      const FieldInfo& f = t.fields[static_cast<std::size_t>(tag.field)];
      // A tag whose field kept its bytes keeps its order and lookup, so editing other fields costs
      // no new sort.
      if (std::memcmp(old + 1 + f.offset, t.buffer.data() + 1 + f.offset, f.width) == 0) continue;
      tag.order_stale = true;
      if (tag.lookup_built) {
        const std::string before = key_of(t, tag, old);
        const std::string after = key_of(t, tag, t.buffer.data());
        // The old key leads to the run of slots that holds this row; searching with the new key
        // could miss it and leave a stale entry behind.
        lookup_remove(tag, before, t.current);
        lookup_add(tag, after, t.current);
      }
    }
    std::memcpy(old, t.buffer.data(), t.record_length);
    t.dirty = true;
    return;
  }
  static_cast<void>(write_at(t, row_pos(t, t.current), t.buffer.data(), t.record_length));
}

// Makes `row` current and fills the buffer from it, which also ends append mode. The row must
// exist, and the caller must have committed earlier edits, since the buffer is overwritten.
Status load(TableData& t, std::uint32_t row) {
  t.appending = false;
  t.current = row;
  if (t.resident) {
    std::memcpy(t.buffer.data(), row_bytes(t, row), t.record_length);
    return Status::ok;
  }
  // The wanted row may still be in the gathered writes or the writer's queue, so both go to the
  // file before it is read.
  if (!flush_pending(t) || !t.files->read_at(t.dbf, static_cast<std::uint64_t>(row_pos(t, row)), t.buffer.data(), t.record_length)) {
    report(t, "cannot read table");
    return Status::io_error;
  }
  return Status::ok;
}

// Past the end there is no current row: the blank buffer makes fields read as blanks or 0, and
// with current 0 later edits are not written back.
void set_eof(TableData& t) {
  t.at_eof = true;
  t.current = 0;
  t.position.reset();
  std::fill(t.buffer.begin(), t.buffer.end(), 0x20);
}

// Turns a position in the traversal, from 0, into a row number, sorting first if keys changed.
// Without a tag, position 0 is row 1.
std::uint32_t row_at(TableData& t, std::size_t position) {
  if (t.selected < 0) return static_cast<std::uint32_t>(position + 1);
  TagInfo& tag = t.tags[static_cast<std::size_t>(t.selected)];
  if (tag.order_stale) sort_tag_order(t, tag);
  // The order is kept ascending, and a descending tag walks it from the end: of 5 rows, position 0
  // is order[4]. Equal keys then come with the highest row first, which is also the one
  // lookup_find picks for such a tag.
  return tag.descending ? tag.order[t.count - 1 - position] : tag.order[position];
}

// The inverse of row_at, by a search through the whole order, so skip uses it only when it has no
// valid position. The row must exist; a sorted order holds each row number once.
std::size_t position_of(TableData& t, std::uint32_t row) {
  if (t.selected < 0) return row - 1;
  TagInfo& tag = t.tags[static_cast<std::size_t>(t.selected)];
  if (tag.order_stale) sort_tag_order(t, tag);
  auto it = std::find(tag.order.begin(), tag.order.end(), row);
  auto stored = static_cast<std::size_t>(it - tag.order.begin());
  return tag.descending ? t.count - 1 - stored : stored;
}

// In append mode the buffer belongs to no row, so nothing is to be written back.
void mark_changed(TableData& t) {
  if (!t.appending && t.current != 0) t.changed = true;
}

bool valid_definition(std::span<const FieldDef> fields, std::span<const TagDef> tags) {
  if (fields.empty() || fields.size() > 128 || tags.size() > kMaxTags) return false;
  // The sum starts at 1 for the deletion mark and must fit the 16-bit record length. With at most
  // 128 fields the header takes 4129 bytes at most, which fits its 16-bit length too.
  std::size_t length = 1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& f = fields[i];
    if (f.name.empty() || f.name.size() > kFieldNameMax || f.width == 0) return false;
    // A numeric field is at most 20 wide and its decimals must be fewer than its width: width 5
    // with 4 decimals passes, with 5 it does not.
    if (f.type != 'C' && !(f.type == 'N' && f.width <= 20 && f.decimals < f.width)) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (same_name(fields[j].name, f.name)) return false;
    length += f.width;
  }
  if (length > 0xFFFF) return false;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const TagDef& tag = tags[i];
    if (tag.name.empty() || tag.name.size() > kTagNameLength) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (same_name(tags[j].name, tag.name)) return false;
    // A tag's expression must be the plain name of a field. create() relies on this: its search
    // for the field has no bound of its own.
    auto f = std::find_if(fields.begin(), fields.end(),
                          [&](const FieldDef& d) { return same_name(d.name, tag.expression); });
    // The limit concerns text only, since a numeric key takes 8 bytes however wide its field is.
    if (f == fields.end() || (f->type == 'C' && f->width > kMaxCharKey)) return false;
  }
  return true;
}

// Adds the extension to a name without one; a name that has one keeps it unless `replace` is set.
// "out/a.txt" stays as it is or becomes "out/a.CDX".
std::string with_extension(std::string_view name, std::string_view extension, bool replace) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.find_last_of('.');
  // A dot counts only inside the last path part and not as its first character, so "data.v1/log"
  // and "/tmp/.log" have no extension.
  const bool has_extension = dot != std::string_view::npos && dot > base;
  if (!has_extension) return std::string(name) + std::string(extension);
  if (!replace) return std::string(name);
  return std::string(name.substr(0, dot)) + std::string(extension);
}

/// True when `name` is a file that this process has open: replacing it would destroy what
/// the run is reading or writing (its input log, its report, another table).
bool open_in_this_process(const std::string& name) {
  struct stat target {};
  // A name that cannot be looked up, such as one that does not exist yet, has no open file to
  // protect.
  if (::stat(name.c_str(), &target) != 0) return false;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;  // no descriptor list to look at: nothing to refuse
  bool found = false;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this very listing uses.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    struct stat open_file {};
    // Device and inode are compared rather than names, so the file is also recognised through a
    // link or another spelling of its path.
    if (::fstat(static_cast<int>(fd), &open_file) == 0 && S_ISREG(open_file.st_mode) &&
        open_file.st_dev == target.st_dev && open_file.st_ino == target.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

/// A table is its owner's alone, and never written through another user's link or over
/// another user's file in a shared folder. A refusal is reported with its reason.
int create_file(TableData& t, const std::string& name, bool replace, const char* what) {
  const platform::OutputOpen opened = platform::open_output(
      name, {.mode = replace ? platform::OutputMode::truncate : platform::OutputMode::create_new,
             .read_too = true});
  if (opened.ok()) return opened.fd;
  // The caller's report takes the reason from errno. A refusal has a reason of its own, so it is
  // printed here, and setting failed keeps the caller's report of the same failure quiet.
  errno = opened.error;
  if (opened.refusal != platform::Refusal::none && !t.failed) {
    t.failed = true;
    std::fprintf(t.console, "dBASE error: %s \"%s\": %s\n", what, suite::ShownName(name).c_str(),
                 opened.reason().c_str());
  }
  return -1;
}

}  // namespace

// Turns a number into 8 bytes whose plain byte order is the order of the numbers, so sorting and
// searching need not know the type. -1, 0 and 1 give keys starting 40 0F, 80 00 and BF F0.
std::array<std::uint8_t, 8> numeric_key(double value) {
  // Left alone, -0 would have its sign bit flipped into a key of zero bytes, ahead of all negative
  // numbers.
  if (value == 0.0) value = 0.0;  // -0 sorts as +0
  auto bits = std::bit_cast<std::uint64_t>(value);
  // Among negative numbers a larger magnitude has larger bits, so all bits are inverted to reverse
  // their order. The others only get the top bit set, which places them after the negative ones.
  if (value < 0) bits = ~bits;
  else bits ^= 0x8000000000000000ull;
  std::array<std::uint8_t, 8> key{};
  // The highest byte comes first, so that the first differing byte decides the comparison.
  for (int i = 0; i < 8; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
  return key;
}

DbaseTable::DbaseTable(std::unique_ptr<TableData> data) : data_(std::move(data)) {}

// The result of the close is lost here, so a caller who must know whether the table was written
// calls close() itself first.
DbaseTable::~DbaseTable() { static_cast<void>(close()); }

// Checks the definition before touching a file, lays out fields and tags, then creates the table
// file and, with tags, the index. A failure at any step gives a null pointer after a message on
// the console.
std::unique_ptr<DbaseTable> DbaseTable::create(const LibraryContext& context, std::string_view name,
                                               std::span<const FieldDef> fields,
                                               std::span<const TagDef> tags) {
  auto t = std::make_unique<TableData>();
  t->console = context.console;
  if (context.files != nullptr) t->files = context.files;
  t->fixed_date = context.fixed_date;
  t->file_name = file_name_for(name);
  if (!valid_definition(fields, tags)) {
    std::fprintf(t->console, "dBASE error: bad field or tag list for \"%s\"\n", suite::ShownName(t->file_name).c_str());
    return nullptr;
  }
  std::size_t offset = 0;
  for (const FieldDef& f : fields) {
    // Offsets leave out the deletion mark: widths 8, 3 and 5 give offsets 0, 8 and 11 and a record
    // of 17 bytes. Users of an offset therefore add 1.
    t->fields.push_back(FieldInfo{suite::ascii_upper(f.name), f.type, f.width, f.decimals, offset});
    offset += f.width;
  }
  for (const TagDef& d : tags) {
    int field = 0;
    while (!same_name(t->fields[static_cast<std::size_t>(field)].name, d.expression)) ++field;
    const bool numeric = t->fields[static_cast<std::size_t>(field)].type == 'N';
    TagInfo tag;
    tag.name = suite::ascii_upper(d.name);
    tag.expression = suite::ascii_upper(d.expression);
    tag.descending = d.descending;
    tag.field = field;
    // Keys of one tag all have this length, which the lookup, the sort and the index nodes count
    // on.
    tag.key_length = numeric ? kNumericKeyLength : t->fields[static_cast<std::size_t>(field)].width;
    tag.numeric = numeric;
    t->tags.push_back(std::move(tag));
  }
  t->record_length = static_cast<std::uint16_t>(1 + offset);
  t->header_length = static_cast<std::uint16_t>(32 + 32 * fields.size() + 1);
  // Keys are read from the rows again for sorting, seeking and building the index, so a table with
  // tags keeps its rows in memory.
  t->resident = !tags.empty();
  t->buffer.assign(t->record_length, 0x20);

  if (context.replace_existing) {
    // Both names are checked before either file is opened, since opening for replacement empties a
    // file. Without replacement nothing is emptied, and the check is left out.
    const std::string index_name = tags.empty() ? std::string() : with_extension(t->file_name, ".CDX", true);
    for (const std::string* file : {static_cast<const std::string*>(&t->file_name), &index_name}) {
      if (file->empty() || !open_in_this_process(*file)) continue;
      std::fprintf(t->console, "dBASE error: cannot create table \"%s\": \"%s\" is in use by this run\n",
                   suite::ShownName(t->file_name).c_str(), suite::ShownName(*file).c_str());
      return nullptr;
    }
  }
  t->dbf = create_file(*t, t->file_name, context.replace_existing, "cannot create table");
  if (t->dbf < 0) {
    report(*t, "cannot create table");
    return nullptr;
  }
  if (!tags.empty()) {
    t->index_name = with_extension(t->file_name, ".CDX", true);
    t->cdx = create_file(*t, t->index_name, context.replace_existing, "cannot create index");
    if (t->cdx < 0) {
      // Closing and removing may change errno, so the reason for the failed index is kept over the
      // cleanup. The table file goes too, so that no table is left without its index.
      const int error = errno;
      static_cast<void>(t->files->close(t->dbf));
      std::remove(t->file_name.c_str());
      errno = error;
      std::string index_name = t->index_name;
      // report names file_name, so the index name is put there for the message; the data is
      // dropped on return anyway.
      std::swap(t->file_name, index_name);
      report(*t, "cannot create index");
      return nullptr;
    }
  }
  // Must be set before the flush below, which refuses a table that is not open. From here on the
  // destructor closes the files, also when that flush fails.
  t->open = true;
  std::unique_ptr<DbaseTable> table(new DbaseTable(std::move(t)));
  // The files are complete from the start, so an empty table is a valid table.
  if (table->flush() != Status::ok) return nullptr;
  return table;
}

// "ORDERS" gives "ORDERS.DBF", while "log.txt" stays as it is; their indexes are "ORDERS.CDX" and
// "log.CDX".
std::string DbaseTable::file_name_for(std::string_view name) { return with_extension(name, ".DBF", false); }
std::string DbaseTable::index_file_name_for(std::string_view name) {
  return with_extension(file_name_for(name), ".CDX", true);
}

const std::string& DbaseTable::file_name() const { return data_->file_name; }
const std::string& DbaseTable::index_file_name() const { return data_->index_name; }
bool DbaseTable::is_open() const { return data_->open; }
std::uint32_t DbaseTable::row_count() const {
  // Rows taken from the room are not in count until settle_room adds them, which a const method
  // cannot do. With rows of 50 bytes and room_next_ 150 past the start, three more are counted.
  const std::size_t in_room = room_start_ == nullptr ? 0 : static_cast<std::size_t>(room_next_ - room_start_) / room_step_;
  return data_->count + static_cast<std::uint32_t>(in_room);
}
std::uint32_t DbaseTable::current_row() const { return data_->current; }
bool DbaseTable::eof() const { return data_->at_eof; }

std::optional<FieldHandle> DbaseTable::field(std::string_view name) const {
  for (std::size_t i = 0; i < data_->fields.size(); ++i)
    if (same_name(data_->fields[i].name, name)) return FieldHandle{static_cast<int>(i)};
  return std::nullopt;
}

std::optional<TagHandle> DbaseTable::tag(std::string_view name) const {
  for (std::size_t i = 0; i < data_->tags.size(); ++i)
    if (same_name(data_->tags[i].name, name)) return TagHandle{static_cast<int>(i)};
  return std::nullopt;
}

// Finds the first row with exactly this key and loads it. When there is none, the current row and
// the buffer stay as they were.
Status DbaseTable::seek(TagHandle handle, std::string_view key) {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.tags.size()) return Status::no_such_tag;
  // Edits go into the row first, so that the search finds the row under its new key.
  commit(t);
  TagInfo& tag = t.tags[static_cast<std::size_t>(handle.index)];
  // The first seek on a tag enters every row; commit and add_row then keep the lookup current.
  // append_in_place_first discards it, and the next seek builds it anew.
  if (!tag.lookup_built) {
    for (std::uint32_t r = 1; r <= t.count; ++r) lookup_add(tag, key_of(t, tag, row_bytes(t, r)), r);
    tag.lookup_built = true;
  }
  const FieldInfo& f = t.fields[static_cast<std::size_t>(tag.field)];
  std::string& wanted = t.scratch_key;
  if (tag.numeric) {
    const std::string text(key);
    // The text is read as a number, so "7", " 7" and "7.0" find the same rows, and a blank key
    // finds those with 0.
    auto k = numeric_key(field_value(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    wanted.assign(reinterpret_cast<const char*>(k.data()), k.size());
  } else {
    // Text is cut and padded as assign_text stores it: "AB" is looked for as "AB  " in a field of
    // width 4. Case matters, since the bytes are compared.
    wanted.assign(key.substr(0, f.width));
    wanted.resize(f.width, ' ');
  }
  const std::uint32_t row = lookup_find(t, tag, wanted);
  if (row == 0) return Status::not_found;
  t.at_eof = false;
  // The place in the order is left open; skip() searches for it if it is needed, so a mere seek
  // does not pay for that.
  t.position.reset();
  return load(t, row);
}

Status DbaseTable::append_blank() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  commit(t);
  t.current = 0;
  t.changed = false;
  std::fill(t.buffer.begin(), t.buffer.end(), 0x20);
  // append() commits unless this is set. The blank buffer is to become a new row and must not be
  // taken for an edit of an old one.
  t.appending = true;
  const Status s = append();
  t.appending = false;
  return s;
}

// Starts append mode without clearing the buffer, so fields that are not assigned keep their last
// contents. The mode outlasts append(), which lets one call serve a run of rows; load() and
// append_blank() end it.
void DbaseTable::append_start() {
  settle_room();
  commit(*data_);
  data_->appending = true;
  data_->current = 0;
  data_->changed = false;
}

// Blanks the deletion mark along with the fields, so a row marked as deleted becomes an ordinary
// one.
void DbaseTable::blank_record() {
  settle_room();
  std::fill(data_->buffer.begin(), data_->buffer.end(), 0x20);
  mark_changed(*data_);
}

namespace {

/// Adds the row image `record` (deletion mark already blank) after the last row.
bool add_row(TableData& t, const std::uint8_t* record) {
  const std::uint32_t row = t.count + 1;
  if (t.resident) {
    t.rows.insert(t.rows.end(), record, record + t.record_length);
    ++t.count;
    for (TagInfo& tag : t.tags) {
      tag.order_stale = true;
      // A lookup that is not built needs no entry, because the first seek reads every row in any
      // case.
      if (tag.lookup_built) lookup_add(tag, key_of(t, tag, record), row);
    }
    t.dirty = true;
    return true;
  }
  // The row is counted only once its write was accepted, so after a failure the next row takes the
  // same place.
  if (!write_at(t, row_pos(t, row), record, t.record_length)) return false;
  ++t.count;
  return true;
}

}  // namespace

std::size_t DbaseTable::record_length() const { return data_->record_length; }

// Adds a blank row and returns its bytes for the caller to fill, or null when the table is closed
// or a write failed. The pointer is good only until the next operation on the table: memory rows
// may move, and gathered ones may be handed over or flushed.
std::uint8_t* DbaseTable::append_in_place_first() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return nullptr;
  commit(t);
  t.appending = true;
  t.current = 0;
  t.changed = false;
  t.position.reset();
  if (t.resident) {
    // The row joins those in memory; its keys are read when an order or a seek next
    // needs them, since they are not filled in yet.
    t.rows.resize(t.rows.size() + t.record_length, 0x20);
    ++t.count;
    for (TagInfo& tag : t.tags) {
      tag.order_stale = true;
      // The key is not known until the caller has filled the row, so no entry can be made for it
      // now, and the whole lookup is dropped.
      tag.lookup_built = false;
      tag.lookup.clear();
      tag.lookup_used = 0;
    }
    t.dirty = true;
    // No room is set up for rows in memory, so the room pointers stay null and row_count() uses
    // count alone.
    return t.rows.data() + t.rows.size() - t.record_length;
  }
  // The row goes straight into the gathered writes, where append() would copy it there;
  // what lies past the gathered bytes is blank already.
  if (!make_room(t, row_pos(t, t.count + 1), t.record_length)) return nullptr;
  std::uint8_t* row = t.pending.get() + t.pending_size;
  // The row counts as gathered before it is filled, so the caller must fill it before anything can
  // flush the buffer.
  t.pending_size += t.record_length;
  ++t.count;
  // The whole rows that still fit this gathered write are the next rows' room.
  room_start_ = t.pending.get() + t.pending_size;
  room_next_ = room_start_;
  // Rounded down to whole rows: with 1000 bytes left and rows of 300, the room ends after 900, so
  // no row is split between two buffers.
  room_end_ = room_start_ + (kPendingLimit - t.pending_size) / t.record_length * t.record_length;
  room_step_ = t.record_length;
  return row;
}

namespace {

/// One row of the old layout as the layout with `f` grown by `grow` bytes holds it.
void widen_row(std::uint8_t* to, const std::uint8_t* from, std::size_t record_length, const FieldInfo& f,
               std::size_t grow) {
  // The deletion mark and the fields before this one keep their places; everything behind it moves
  // by `grow`.
  const std::size_t start = 1 + f.offset;
  const std::size_t after = start + f.width;
  std::memcpy(to, from, start);
  std::uint8_t* field = to + start;
  const bool overflow =
      f.type == 'N' && std::all_of(from + start, from + after, [](std::uint8_t c) { return c == '*'; });
  if (overflow) {
    // An overflow mark must fill the field: "***" grown by 2 becomes "*****". The digits it stood
    // for are gone, so the number cannot be restored.
    std::memset(field, '*', f.width + grow);
  } else if (f.type == 'N') {
    // Numbers are right-aligned, so the new blanks go in front: " 42" grown by 2 becomes "   42".
    // Text gets them behind.
    std::memset(field, 0x20, grow);
    std::memcpy(field + grow, from + start, f.width);
  } else {
    std::memcpy(field, from + start, f.width);
    std::memset(field + f.width, 0x20, grow);
  }
  std::memcpy(field + f.width + grow, from + after, record_length - after);
}

}  // namespace

// Widens a field in a table whose rows are in the file, rewriting those rows in place. Afterwards
// there is no current row, and a caller filling rows in place must work out its offsets again.
Status DbaseTable::widen_field(FieldHandle handle, std::uint8_t width) {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return Status::no_such_field;
  FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  // Refuses tables with tags, whose rows are in memory, and widths that are not larger. A number
  // stays within 20 characters and the record within its 16-bit length.
  if (t.resident || width <= f.width || (f.type == 'N' && width > 20) ||
      t.record_length + static_cast<std::size_t>(width - f.width) > 0xFFFF)
    return Status::bad_definition;
  commit(t);
  // Every row goes to the file first; the rows are then rewritten from the last one
  // back, since a row's new place never comes before its old one: the file is its own
  // source and needs no copy.
  if (!flush_pending(t)) return Status::io_error;
  const std::size_t grow = width - f.width;
  const std::size_t old_length = t.record_length;
  const std::size_t new_length = old_length + grow;
  // At least one row is moved at a time, even if a single row is longer than the limit.
  const std::size_t per_piece = std::max<std::size_t>(1, kPendingLimit / new_length);
  std::vector<std::uint8_t> old_rows(per_piece * old_length);
  std::vector<std::uint8_t> new_rows(per_piece * new_length);
  for (std::uint32_t end = t.count; end > 0;) {
    // With 10 rows and 4 to a piece, the pieces are rows 6 to 9, 2 to 5 and 0 to 1, counted from
    // 0.
    const std::uint32_t begin = end > per_piece ? end - static_cast<std::uint32_t>(per_piece) : 0;
    const std::size_t rows = end - begin;
    const off_t from = static_cast<off_t>(t.header_length) + static_cast<off_t>(begin) * static_cast<off_t>(old_length);
    // Growing from 20 to 25 bytes, the piece from row 6 moves from 120 to 150 behind the header.
    // The rows before it end at 120, so they are still whole when their turn comes.
    const off_t to = static_cast<off_t>(t.header_length) + static_cast<off_t>(begin) * static_cast<off_t>(new_length);
    if (!t.files->read_at(t.dbf, static_cast<std::uint64_t>(from), old_rows.data(), rows * old_length)) {
      report(t, "cannot read table");
      return Status::io_error;
    }
    for (std::size_t i = 0; i < rows; ++i)
      widen_row(new_rows.data() + i * new_length, old_rows.data() + i * old_length, old_length, f, grow);
    if (!t.files->write_at(t.dbf, static_cast<std::uint64_t>(to), new_rows.data(), rows * new_length)) {
      report(t, "cannot write table");
      return Status::io_error;
    }
    end = begin;
  }
  // widen_row needs the old width and offsets, so the layout changes only after the last piece.
  // The header keeps its length, as the number of fields is the same.
  f.width = width;
  for (std::size_t i = static_cast<std::size_t>(handle.index) + 1; i < t.fields.size(); ++i) t.fields[i].offset += grow;
  t.record_length = static_cast<std::uint16_t>(new_length);
  // The buffer must have the new record length before flush or a later load uses it.
  t.buffer.assign(t.record_length, 0x20);
  t.current = 0;
  t.changed = false;
  t.position.reset();
  // The new header and end mark.
  return flush();
}

// Takes the rows filled in the room into count and pending_size; their bytes are already in the
// gathered buffer. This must come before anything that uses those two or may replace the buffer,
// hence the call at the start of the operations. A second call does nothing.
void DbaseTable::settle_room() {
  if (room_start_ == nullptr) return;
  const auto rows = static_cast<std::size_t>(room_next_ - room_start_) / room_step_;
  data_->pending_size += rows * room_step_;
  data_->count += static_cast<std::uint32_t>(rows);
  // The buffer behind the room may be flushed or exchanged next, so the pointers are dropped;
  // append_in_place_first sets up a new room.
  room_start_ = room_next_ = room_end_ = nullptr;
}

// Adds the buffer as a new last row and makes it current. On failure the old current row stays.
Status DbaseTable::append() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  // Outside append mode the edits belong to the current row, so they are saved there before the
  // same contents are added as a new row.
  if (!t.appending) commit(t);
  const std::uint32_t row = t.count + 1;
  t.buffer[0] = 0x20;  // a new row is never deleted
  if (!add_row(t, t.buffer.data())) return Status::io_error;
  t.current = row;
  t.changed = false;
  t.at_eof = false;
  t.position.reset();
  return Status::ok;
}

// Changes only the buffer: text longer than the field is cut and shorter text is padded with
// blanks. An edit reaches the row at the next commit, a new row at append().
Status DbaseTable::assign_text(FieldHandle handle, std::string_view text) {
  settle_room();
  TableData& t = *data_;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return Status::no_such_field;
  const FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  std::uint8_t* p = t.buffer.data() + 1 + f.offset;
  const std::size_t n = std::min<std::size_t>(text.size(), f.width);
  copy_short(p, text.data(), n);
  blank_short(p + n, f.width - n);
  mark_changed(t);
  return Status::ok;
}

// Stores a whole number, right-aligned, with zeros for the field's decimals: 12 in a field of
// width 8 with 2 decimals becomes "   12.00".
Status DbaseTable::assign_number(FieldHandle handle, std::int64_t value) {
  settle_room();
  TableData& t = *data_;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return Status::no_such_field;
  const FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  mark_changed(t);
  if (f.decimals == 0 && value >= 0) {
    // The common case, written straight into the field from its right end.
    std::uint8_t* field = t.buffer.data() + 1 + f.offset;
    auto v = static_cast<std::uint64_t>(value);
    std::size_t i = f.width;
    do {
      // The field is full while digits remain: 1234 in width 3 has written "234" with 1 left over,
      // so stars replace the cut number.
      if (i == 0) {
        std::memset(field, '*', f.width);
        return Status::ok;
      }
      field[--i] = static_cast<std::uint8_t>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (i > 0) field[--i] = ' ';
    return Status::ok;
  }
  // Built from the right; this runs for every row of a table, so no printf.
  char text[48];
  char* end = text + sizeof text;
  char* p_text = end;
  for (int i = 0; i < f.decimals; ++i) *--p_text = '0';
  if (f.decimals > 0) *--p_text = '.';
  // Negating as unsigned also works for the smallest 64-bit value, whose positive counterpart does
  // not fit the signed type.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    *--p_text = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p_text = '-';
  const auto n = static_cast<std::size_t>(end - p_text);
  std::uint8_t* p = t.buffer.data() + 1 + f.offset;
  // Sign, point and decimals count towards the width: -5 with one decimal is "-5.0" and overflows
  // a field of 3.
  if (n > f.width) {
    std::memset(p, '*', f.width);
  } else {
    std::memset(p, 0x20, f.width - n);
    std::memcpy(p + f.width - n, p_text, n);
  }
  return Status::ok;
}

// Returns the full width with its padding, from the buffer, so edits not yet committed are seen.
// An unknown field gives an empty string.
std::string DbaseTable::read_text(FieldHandle handle) const {
  const TableData& t = *data_;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return {};
  const FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  return std::string(reinterpret_cast<const char*>(t.buffer.data()) + 1 + f.offset, f.width);
}

// Reads the whole part only: "   12.75" gives 12, since reading stops at the first character that
// is not a digit. Blanks, an overflow mark and an unknown field give 0.
std::int64_t DbaseTable::read_number(FieldHandle handle) const {
  const TableData& t = *data_;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return 0;
  const FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  const std::string_view text(reinterpret_cast<const char*>(t.buffer.data()) + 1 + f.offset, f.width);
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return 0;
  bool negative = false;
  if (text[i] == '-') {
    negative = true;
    ++i;
  }
  std::int64_t value = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    digits = true;
  }
  if (!digits) return 0;
  return negative ? -value : value;
}

// Chooses the order for go_top and skip; no tag means row order. The current row stays, and the
// next skip goes on from its place in the new order.
Status DbaseTable::select_tag(std::optional<TagHandle> handle) {
  settle_room();
  TableData& t = *data_;
  if (handle && (handle->index < 0 || static_cast<std::size_t>(handle->index) >= t.tags.size()))
    return Status::no_such_tag;
  commit(t);
  t.selected = handle ? handle->index : -1;
  t.position.reset();
  return Status::ok;
}

Status DbaseTable::go_top() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  // Committing first matters for the order: a changed key marks it stale, and row_at then sorts
  // before the first row is picked.
  commit(t);
  if (t.count == 0) {
    set_eof(t);
    return Status::end_of_table;
  }
  t.at_eof = false;
  const std::uint32_t row = row_at(t, 0);
  // With the position known, the skips that follow need no search.
  t.position = 0;
  return load(t, row);
}

Status DbaseTable::skip() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  if (t.at_eof || t.current == 0) return Status::end_of_table;
  commit(t);
  // After a seek or a changed key the position in the order is found again.
  const bool stale = t.selected >= 0 && t.tags[static_cast<std::size_t>(t.selected)].order_stale;
  const std::size_t position = (t.position && !stale) ? *t.position : position_of(t, t.current);
  // Positions count from 0, so with 5 rows position 4 is the last one.
  if (position + 1 >= t.count) {
    set_eof(t);
    return Status::end_of_table;
  }
  const std::uint32_t row = row_at(t, position + 1);
  t.position = position + 1;
  return load(t, row);
}

// Goes to a row by its number in the file, whatever order is selected. Row 0 and numbers past the
// last row lead to the end state with a blank buffer.
Status DbaseTable::go_to(std::uint32_t row) {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  commit(t);
  if (row == 0 || row > t.count) {
    set_eof(t);
    return Status::end_of_table;
  }
  t.at_eof = false;
  t.position.reset();
  return load(t, row);
}

// Brings the files up to date while leaving the table open; the next appended row takes the place
// of the end mark.
Status DbaseTable::flush() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  commit(t);
  const std::vector<std::uint8_t> header = table_header(t);
  bool ok = true;
  if (t.resident) {
    // Rows in memory are written whole, so an unchanged table skips the work. The header is as
    // long as header_length, so header, rows and end mark follow one another in the file.
    if (t.dirty) {
      ok = write_at(t, 0, header.data(), header.size()) &&
           (t.rows.empty() || write_at(t, t.header_length, t.rows.data(), t.rows.size())) &&
           write_at(t, row_pos(t, t.count + 1), &kFileEnd, 1);
      ok = ok && write_index(t);
      // After a failure the table stays dirty, and the next flush writes everything again.
      if (ok) t.dirty = false;
    }
  } else {
    // The end mark follows the last row and can join the rows gathered there. The header at 0 then
    // forces them out first, so its new row count is not written before the rows.
    ok = write_at(t, row_pos(t, t.count + 1), &kFileEnd, 1) && write_at(t, 0, header.data(), header.size());
  }
  // The call stands first so that it runs even if an earlier step failed; the other way round, &&
  // would skip it and leave bytes in the buffer.
  ok = flush_pending(t) && ok;
  return ok ? Status::ok : Status::io_error;
}

// Closing again does nothing and returns ok. An error on the way does not stop the rest, so both
// descriptors are still closed.
Status DbaseTable::close() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::ok;
  Status s = flush();
  // The writer was given the table's descriptor, so it must be gone before that is closed.
  t.writer.reset();  // flush left it nothing to write
  if (t.cdx >= 0 && !t.files->close(t.cdx)) {
    report(t, "cannot close index of");
    s = Status::io_error;
  }
  if (!t.files->close(t.dbf)) {
    report(t, "cannot close table");
    s = Status::io_error;
  }
  t.cdx = -1;
  t.dbf = -1;
  t.open = false;
  // A write that failed earlier left the table without rows it should hold.
  return t.failed ? Status::io_error : s;
}

}  // namespace xbase
