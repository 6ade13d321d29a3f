#include "pack/pack.h"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bin_reader/payload/payload_format.h"
#include "bin_reader/payload/solid_format.h"
#include "pack/encoder_pool.h"
#include "pack/job_board.h"
#include "pack/os.h"
#include "pack/output_file.h"
#include "pack/pieces.h"
#include "shared/md5.h"
#include "shared/text.h"
#include "threads/std_sync.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MAX_FIELD = PAYLOAD_MAX_LENGTH;
constexpr size_t READ_SIZE = 1 << 20;
// Finished streams may wait for their turn up to this many bytes: enough that one slow large
// file does not stall the others, bounded however large the folder is.
constexpr uint64_t HELD_STREAM_BUDGET = 128 << 20;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One job's share of the work: a whole file, or one piece of a file that is cut.
struct Job {
  size_t entry = 0;
  size_t piece = 0;   // its index among the file's pieces
  size_t pieces = 1;  // how many pieces the file is cut into
  Piece range;
};

// What a job gives the writer.
struct Compressed {
  std::vector<uint8_t> stream;
  std::string md5;  // the file's digest, from the job of its last piece
  uint64_t size_in = 0;
  std::string error;
  bool changed = false;  // the file changed while this job read it
  FileState state;
};

// The work that the workers and the writer share, under one lock: which jobs have started, each
// cut file's digest as it goes from piece to piece, and the finished parts waiting for the writer.
using Board = JobBoard<StdSync, Job, Compressed>;

// A file that is not cut: read and compressed a piece of READ_SIZE at a time.
void compress_file(const PackEntry& entry, const PackSettings& settings, EncoderPool* pool,
                   Compressed* out) {
  const std::string shown = text_of(entry.path);
  FileHandle f;
  FileState before;
  std::string reason;
  if (!open_input(entry.path, &f, &before, &reason)) {
    out->error = shown + ": cannot read: " + reason;
    return;
  }
  const UniqueEncoder encoder = new_encoder(pool);
  if (!start_piece(encoder.get(), settings.quality, settings.window, 0, entry.size)) {
    out->error = shown + ": the compressor refused its settings";
    return;
  }
  std::vector<uint8_t> buffer(std::min<uint64_t>(READ_SIZE, entry.size + 1));
  Md5 md5;
  for (bool at_end = false; !at_end;) {
    size_t n = 0;
    if (!read_at(f, out->size_in, buffer, &n, &reason)) {
      out->error = shown + ": cannot read: " + reason;
      break;
    }
    at_end = n < buffer.size();
    md5.update(std::span(buffer.data(), n));
    out->size_in += n;
    if (out->size_in > MAX_FIELD) {
      out->error = shown + ": the file grew past the format's limit of " +
                   std::to_string(MAX_FIELD) + " bytes";
      break;
    }
    if (!encode_into(encoder.get(), std::span(buffer.data(), n),
                     at_end ? PieceEnd::kFinish : PieceEnd::kMore, &out->stream)) {
      out->error = shown + ": the compressor failed";
      break;
    }
  }
  if (!out->error.empty()) {
    out->stream = {};
    return;
  }
  out->changed =
      out->size_in != entry.size || !file_state(f, &out->state) || !(before == out->state);
  out->md5 = hex_digest(md5.finish());
}

// One piece of a file that is cut: read whole, fed to the file's digest in its turn, then
// compressed by an encoder told where the piece lies in the stream.
void compress_piece(const PackEntry& entry, const Job& job, const PackSettings& settings,
                    EncoderPool* pool, Board* board, Compressed* out) {
  const std::string shown = text_of(entry.path);
  std::vector<uint8_t> data;
  FileHandle f;
  FileState before;
  std::string reason;
  if (!open_input(entry.path, &f, &before, &reason)) {
    out->error = shown + ": cannot read: " + reason;
  } else {
    data.resize(job.range.size);
    size_t n = 0;
    if (!read_at(f, job.range.offset, data, &n, &reason)) {
      out->error = shown + ": cannot read: " + reason;
    } else if (n != data.size()) {
      // The pieces after this one are told offsets that a shorter file would not have.
      out->error = shown + ": the file became shorter while it was packed";
    }
    out->size_in = data.size();
    out->changed =
        !file_state(f, &out->state) || !(before == out->state) || before.size != entry.size;
  }
  // Every piece hands the digest on, a failed one too, so that the pieces after it never wait
  // for ever.
  Md5 md5 = board->digest_turn(job);
  md5.update(data);
  const bool last = job.piece + 1 == job.pieces;
  if (last) out->md5 = hex_digest(md5.finish());
  board->pass_digest(job, md5);
  if (!out->error.empty()) return;
  const UniqueEncoder encoder = new_encoder(pool);
  if (!start_piece(encoder.get(), settings.quality, settings.window, job.range.offset,
                   job.range.size) ||
      !encode_into(encoder.get(), data, last ? PieceEnd::kFinish : PieceEnd::kFlush,
                   &out->stream)) {
    out->error = shown + ": the compressor failed";
    out->stream = {};
  }
}

std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
  return text;
}

// Where the block's bytes go: appended to the output and summed into its checksum.
struct Sink {
  OutputFile* out;
  PeChecksum* checksum;
  std::chrono::steady_clock::time_point started;

  bool emit(std::span<const uint8_t> bytes, std::string* error) {
    checksum->add(out->size, bytes);
    return out->write(bytes, error);
  }
};

// The live progress line, when asked for: `done` of `count` units (files or blocks).
void show_packing(const PackSettings& settings, std::chrono::steady_clock::time_point started,
                  size_t done, size_t count, const char* units, uint64_t in, uint64_t out,
                  bool final) {
  if (!settings.progress) return;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char line[160];
  std::snprintf(line, sizeof line, "packing: %zu of %zu %s, %s in, %s out, %.1f s", done, count,
                units, mib(in).c_str(), mib(out).c_str(), elapsed);
  show_progress(line);
  if (final) show_progress("");
}

// The per-file kind's block: one stream per file, written as each file's parts are collected in
// entry order. *block gets the block's length.
bool write_per_file_block(const PackPlan& plan, const PackSettings& settings,
                          const fs::path& output, Sink* sink, uint64_t* block_out,
                          PackTotals* totals, std::string* error) {
  auto emit = [&](std::span<const uint8_t> bytes) { return sink->emit(bytes, error); };
  const size_t count = plan.entries.size();
  std::vector<Job> jobs;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<Piece> pieces = cut_into_pieces(plan.entries[i].size, settings.chunk_size);
    for (size_t k = 0; k < pieces.size(); ++k) jobs.push_back({i, k, pieces.size(), pieces[k]});
  }
  // The largest work first, so that no long job is left to run alone at the end. A file's pieces
  // have one weight, so they stay together and in order, as its digest takes them.
  std::stable_sort(jobs.begin(), jobs.end(), [&](const Job& a, const Job& b) {
    return plan.entries[a.entry].size / a.pieces > plan.entries[b.entry].size / b.pieces;
  });
  const auto threads_wanted =
      unsigned(std::clamp<size_t>(settings.jobs, 1, std::max<size_t>(jobs.size(), 1)));
  Board board(std::move(jobs), count, HELD_STREAM_BUDGET);
  std::atomic<uint64_t> done_files = 0, done_in = 0, done_out = 0;

  auto worker = [&] {
    EncoderPool pool;
    Job job;
    while (board.take(&job)) {
      const PackEntry& entry = plan.entries[job.entry];
      Compressed c;
      if (job.pieces == 1) {
        compress_file(entry, settings, &pool, &c);
      } else {
        compress_piece(entry, job, settings, &pool, &board, &c);
      }
      done_in += c.size_in;
      done_out += c.stream.size();
      const uint64_t held = c.stream.size();
      if (board.finish(job, std::move(c), held)) done_files += 1;
    }
  };
  using Worker = decltype(worker);
  // Declared after the board: the threads are joined before it goes.
  ThreadOwner<StdSync> threads;
  // Declared after the threads, so that however this function is left (an exception from the
  // writer's side included), the board stops first and no worker waits for a writer that is
  // gone while the threads are joined.
  struct StopOnExit {
    Board* board;
    ~StopOnExit() { board->stop(); }
  } stop_on_exit{&board};
  std::string thread_error;
  for (unsigned t = 0; t < threads_wanted; ++t) {
    // A system out of threads gives fewer jobs, not a crash that leaves the temporary file.
    if (!threads.start([](void* w) { (*static_cast<Worker*>(w))(); }, &worker, &thread_error)) {
      break;
    }
  }
  if (threads.empty()) {
    *error = text_of(output) + ": cannot start a compression thread: " + thread_error;
    return false;
  }

  auto progress = [&](bool final) {
    show_packing(settings, sink->started, size_t(done_files), count, "files", done_in, done_out,
                 final);
  };

  uint64_t block = 0;
  bool ok = emit(payload_head());
  block += payload_head().size();
  for (size_t i = 0; ok && i < count; ++i) {
    std::vector<Compressed> parts;
    while (!board.collect(i, settings.progress, &parts)) progress(false);
    const PackEntry& e = plan.entries[i];
    uint64_t size_in = 0, stream_size = 0;
    bool changed = false;
    for (const Compressed& c : parts) {
      if (!c.error.empty() && ok) {
        *error = c.error;
        ok = false;
      }
      size_in += c.size_in;
      stream_size += c.stream.size();
      changed = changed || c.changed || !(c.state == parts[0].state);
    }
    if (!ok) break;
    if (stream_size > MAX_FIELD) {
      *error = text_of(e.path) + ": compressed, the file is " + std::to_string(stream_size) +
               " bytes; the format holds at most " + std::to_string(MAX_FIELD);
      ok = false;
      break;
    }
    if (changed) {
      totals->warnings.push_back(text_of(e.path) +
                                 ": the file changed while it was packed; stored as read (" +
                                 std::to_string(size_in) + " bytes)");
    }
    ok = emit(payload_record_head(e.name, stream_size));
    for (const Compressed& c : parts) ok = ok && emit(c.stream);
    ok = ok && emit(bytes_of(parts.back().md5));
    block += payload_record_size(e.name.size(), stream_size);
    totals->bytes_in += size_in;
  }
  board.stop();
  threads.join();
  progress(true);
  if (!ok) return false;

  const std::vector<uint8_t> tail = payload_tail(plan.exe_name);
  ok = emit(tail);
  block += tail.size();
  if (!ok) return false;
  *block_out = block;
  return true;
}

// A solid block's meta-blocks, at most: the granularity at which the Launcher decodes a block
// only as far as it needs. Measured on Wine's PE folder at quality 11 (docs/benchmarks.md).
constexpr size_t SOLID_META_BLOCK = size_t{1} << 20;

// One block of the solid kind: its index, as the board's entry, and never cut.
struct SolidJob {
  size_t entry = 0;  // the block's index
  size_t piece = 0;
  size_t pieces = 1;
};

// What a block's job gives the writer: the block's input too, which the writer feeds to the
// files' digests in entry order.
struct SolidPart {
  std::vector<uint8_t> input;
  std::vector<uint8_t> stream;
  std::string error;
  std::vector<size_t> changed;  // entries that changed while this job read them
};

using SolidBoard = JobBoard<StdSync, SolidJob, SolidPart>;

// The window for blocks of `block_size` (a window of w bits holds 2^w - 16 bytes): the smallest
// that holds a whole block, so that a small block does not make the Launcher keep a window
// larger than its bytes, from the encoder's least, 10; 24, the largest it takes without the
// large-window extension, for blocks of 16 MiB and above.
int solid_window(uint64_t block_size) {
  int window = BROTLI_MIN_WINDOW_BITS;
  while (window < BROTLI_MAX_WINDOW_BITS && (uint64_t{1} << window) - 16 < block_size) {
    ++window;
  }
  return window;
}

// Reads block `b` of the files' concatenation and compresses it as a stream of its own. A file
// is read for exactly its planned size, so that the offsets in the head stay true: a file that
// became shorter fails, one that changed otherwise is reported.
void compress_solid_block(const PackPlan& plan, const std::vector<uint64_t>& offsets,
                          uint64_t total, size_t b, const PackSettings& settings, EncoderPool* pool,
                          SolidPart* out) {
  const uint64_t begin = b * settings.block_size;
  const uint64_t end = std::min(total, begin + settings.block_size);
  out->input.resize(end - begin);
  // The last entry that starts at or before `begin`; empty files before it hold no bytes here.
  size_t i = size_t(std::upper_bound(offsets.begin(), offsets.end(), begin) - offsets.begin()) - 1;
  const size_t first = i;
  for (; i < plan.entries.size() && offsets[i] < end; ++i) {
    const PackEntry& entry = plan.entries[i];
    const uint64_t from = std::max(begin, offsets[i]);
    const uint64_t to = std::min(end, offsets[i] + entry.size);
    if (from >= to) continue;
    const std::string shown = text_of(entry.path);
    FileHandle f;
    FileState before, after;
    std::string reason;
    size_t n = 0;
    const std::span<uint8_t> slice(out->input.data() + (from - begin), to - from);
    if (!open_input(entry.path, &f, &before, &reason) ||
        !read_at(f, from - offsets[i], slice, &n, &reason)) {
      out->error = shown + ": cannot read: " + reason;
      break;
    }
    if (n != slice.size()) {
      out->error = shown + ": the file became shorter while it was packed";
      break;
    }
    if (!file_state(f, &after) || !(before == after) || before.size != entry.size) {
      out->changed.push_back(i);
    }
  }
  if (!out->error.empty()) return;
  const UniqueEncoder encoder = new_encoder(pool);
  bool encoded = start_piece(encoder.get(), settings.quality, solid_window(settings.block_size), 0,
                             out->input.size());
  // A meta-block every SOLID_META_BLOCK bytes, so that a start that needs a block's first files
  // decodes only as far as them, and the walk's threads can copy out a block's first files
  // while the rest decodes.
  const std::span<const uint8_t> input(out->input);
  for (size_t at = 0; encoded && at < input.size(); at += SOLID_META_BLOCK) {
    const size_t n = std::min(SOLID_META_BLOCK, input.size() - at);
    encoded =
        encode_into(encoder.get(), input.subspan(at, n),
                    at + n == input.size() ? PieceEnd::kFinish : PieceEnd::kFlush, &out->stream);
  }
  if (!encoded) {
    out->error = text_of(plan.entries[first].path) + ": the compressor failed on block " +
                 std::to_string(b) + ", which starts in this file";
    out->stream = {};
  }
}

// The solid kind's block (solid_format.h): the head with room for the digests, the blocks as
// they are collected in order, the tail, then the head again with the digests. Memory: the
// blocks being compressed (each its input, its stream and its encoder) and finished blocks
// waiting for the writer, their input and stream together, up to HELD_STREAM_BUDGET.
bool write_solid_block(const PackPlan& plan, const PackSettings& settings, const fs::path& output,
                       Sink* sink, uint64_t* block_out, PackTotals* totals, std::string* error) {
  const size_t count = plan.entries.size();
  std::vector<uint64_t> offsets(count);
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    offsets[i] = total;
    total += plan.entries[i].size;
  }
  const uint64_t blocks = solid_block_count(total, settings.block_size);
  if (count > MAX_FIELD || blocks > MAX_FIELD) {
    *error = text_of(output) + ": " + std::to_string(count) + " files in " +
             std::to_string(blocks) + " blocks; the format holds at most " +
             std::to_string(MAX_FIELD) + " of each";
    return false;
  }
  const std::string no_digest(PAYLOAD_DIGEST_SIZE, '0');
  std::vector<std::string> digests(count, no_digest);
  auto head = [&] {
    std::vector<SolidEntryRecord> records(count);
    for (size_t i = 0; i < count; ++i) {
      records[i] = {plan.entries[i].name, digests[i], plan.entries[i].size};
    }
    return solid_payload_head(settings.block_size, records, plan.exe_name);
  };
  // The head's length depends on the names alone: written now without the digests, which the
  // checksum takes with the head's final bytes at the end.
  const uint64_t head_offset = sink->out->size;
  const std::vector<uint8_t> room = head();
  if (!sink->out->write(room, error)) return false;
  uint64_t block = room.size();

  std::vector<SolidJob> jobs(static_cast<size_t>(blocks));
  for (size_t b = 0; b < jobs.size(); ++b) jobs[b].entry = b;
  const auto threads_wanted =
      unsigned(std::clamp<size_t>(settings.jobs, 1, std::max<size_t>(jobs.size(), 1)));
  SolidBoard board(std::move(jobs), size_t(blocks), HELD_STREAM_BUDGET);
  std::atomic<uint64_t> done_blocks = 0, done_in = 0, done_out = 0;
  auto worker = [&] {
    EncoderPool pool;
    SolidJob job;
    while (board.take(&job)) {
      SolidPart part;
      compress_solid_block(plan, offsets, total, job.entry, settings, &pool, &part);
      done_in += part.input.size();
      done_out += part.stream.size();
      const uint64_t held = part.input.size() + part.stream.size();
      if (board.finish(job, std::move(part), held)) done_blocks += 1;
    }
  };
  using Worker = decltype(worker);
  // As in write_per_file_block: the board outlives the threads, and stops before they are joined.
  ThreadOwner<StdSync> threads;
  struct StopOnExit {
    SolidBoard* board;
    ~StopOnExit() { board->stop(); }
  } stop_on_exit{&board};
  std::string thread_error;
  for (unsigned t = 0; blocks != 0 && t < threads_wanted; ++t) {
    if (!threads.start([](void* w) { (*static_cast<Worker*>(w))(); }, &worker, &thread_error)) {
      break;
    }
  }
  if (blocks != 0 && threads.empty()) {
    *error = text_of(output) + ": cannot start a compression thread: " + thread_error;
    return false;
  }
  auto progress = [&](bool final) {
    show_packing(settings, sink->started, size_t(done_blocks), size_t(blocks), "blocks", done_in,
                 done_out, final);
  };

  // The digests follow the blocks in order: `next` is the entry whose bytes come next.
  std::vector<bool> changed(count);
  Md5 md5;
  size_t next = 0;
  bool ok = true;
  for (size_t b = 0; ok && b < blocks; ++b) {
    std::vector<SolidPart> parts;
    while (!board.collect(b, settings.progress, &parts)) progress(false);
    SolidPart& part = parts[0];
    if (!part.error.empty()) {
      *error = part.error;
      ok = false;
      break;
    }
    if (part.stream.size() > MAX_FIELD) {
      *error = text_of(output) + ": compressed, block " + std::to_string(b) + " is " +
               std::to_string(part.stream.size()) + " bytes; the format holds at most " +
               std::to_string(MAX_FIELD);
      ok = false;
      break;
    }
    for (size_t i : part.changed) changed[i] = true;
    // This block's bytes to the digests of the entries they belong to; an entry is finished
    // with its last byte (an empty one as soon as the bytes before it are in).
    const uint64_t begin = b * settings.block_size;
    const uint64_t end = begin + part.input.size();
    for (uint64_t at = begin; next < count; ++next) {
      const uint64_t entry_end = offsets[next] + plan.entries[next].size;
      const uint64_t stop = std::min(entry_end, end);
      md5.update(std::span(part.input.data() + (at - begin), stop - at));
      at = stop;
      if (entry_end > end) break;
      digests[next] = hex_digest(md5.finish());
      md5 = Md5();
    }
    ok = sink->emit(solid_block_head(part.stream.size()), error) && sink->emit(part.stream, error);
    block += SOLID_MIN_STORED_BLOCK_SIZE - 1 + part.stream.size();
  }
  board.stop();
  threads.join();
  progress(true);
  if (!ok) return false;
  // The empty files of a payload without bytes.
  while (next < count) {
    digests[next++] = hex_digest(md5.finish());
    md5 = Md5();
  }
  for (size_t i = 0; i < count; ++i) {
    if (changed[i]) {
      totals->warnings.push_back(text_of(plan.entries[i].path) +
                                 ": the file changed while it was packed; stored as read (" +
                                 std::to_string(plan.entries[i].size) + " bytes)");
    }
  }
  totals->bytes_in = total;
  if (!sink->emit(solid_payload_tail(), error)) return false;
  block += solid_payload_tail().size();
  const std::vector<uint8_t> final_head = head();
  sink->checksum->add(head_offset, final_head);
  if (!sink->out->write_at(head_offset, final_head, error)) return false;
  *block_out = block;
  return true;
}

}  // namespace

bool write_packed(const PackPlan& plan, std::span<const uint8_t> stub,
                  const PayloadPlacement& placement, const fs::path& output,
                  const PackSettings& settings, PackTotals* totals, std::string* error) {
  const auto started = std::chrono::steady_clock::now();
  OutputFile out;
  if (!out.open(output, error)) return false;
  // The checksum covers every byte: summed as the bytes go out, the headers' at the end.
  PeChecksum checksum;
  Sink sink{&out, &checksum, started};
  // The headers depend on the block's length: written now as a placeholder, set at the end.
  if (!out.write(placement.headers(stub, 1), error) ||
      !sink.emit(stub.subspan(placement.headers_size, placement.keep_size - placement.headers_size),
                 error) ||
      !out.write_zeros(placement.raw_offset - placement.keep_size, error)) {
    return false;
  }

  uint64_t block = 0;
  if (!(settings.solid
            ? write_solid_block(plan, settings, output, &sink, &block, totals, error)
            : write_per_file_block(plan, settings, output, &sink, &block, totals, error))) {
    return false;
  }
  if (block > placement.max_block_size()) {
    *error = text_of(output) + ": the payload is " + std::to_string(block) +
             " bytes, more than the " + std::to_string(placement.max_block_size()) +
             " that the Launcher's image can hold";
    return false;
  }
  if (!out.write_zeros(placement.padding_after(block), error)) return false;
  std::vector<uint8_t> headers = placement.headers(stub, block);
  checksum.add(0, headers);
  const uint32_t sum = checksum.value(out.size);
  for (uint32_t i = 0; i < 4; ++i) headers[placement.checksum_offset + i] = uint8_t(sum >> (8 * i));
  if (!out.write_at(0, headers, error)) return false;
  totals->output_size = out.size;
  if (!out.commit(error)) return false;
  totals->block_size = block;
  totals->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return true;
}
