/*
 * Covers the thumbnail cache from its key to its cleaning up. The first tests fix the hash behind
 * the file names and the text of the key, which decides when a stored picture may be used again.
 * The next ones check the memory cache's limits and its order of eviction. The disk tests work in
 * a folder of their own, chosen through LOCALAPPDATA, and check the file layout, the rejection of
 * damaged files and when pruning starts. The last one runs the pruning itself on a prepared
 * folder.
 */
#include <velmor_media/thumbnail_cache.hpp>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/service_files.hpp"
#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/siphash.hpp>

namespace velmor::media {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::TempDir;
using testing::read_file;
using testing::write_file;

// The result is dereferenced unchecked, so only times that reduced_media_rational accepts may be
// passed.
MediaRational rational(std::uint64_t value, std::uint32_t timescale) {
  return *reduced_media_rational(value, timescale);
}

// Padded to 16 digits, the form the file names have, so that a failed comparison prints readably.
std::string hex(std::uint64_t v) { return fmt::format("{:016x}", v); }

// The layout test below looks for these very values in the file: 4 by 3 pixels, time 1/2 and the
// fill byte 7.
ThumbnailResult thumbnail(std::size_t bytes, std::uint8_t fill = 7) {
  return ThumbnailResult{.actual_time = rational(1, 2),
                         .requested_time = rational(1, 2),
                         .width = 4,
                         .height = 3,
                         .format = ThumbnailFormat::jpeg,
                         .data = std::vector<std::uint8_t>(bytes, fill)};
}

ThumbnailCacheEntry entry(std::size_t bytes) {
  return ThumbnailCacheEntry{.actual_time = rational(0, 1),
                             .data = std::vector<std::uint8_t>(bytes, 1),
                             .requested_time = rational(0, 1),
                             .width = 1,
                             .height = 1,
                             .format = ThumbnailFormat::png,
                             .last_use = 0};
}

ThumbnailParameters defaults() {
  ThumbnailParameters request;
  request.source = "/x";
  request.maximum_width = 640;
  request.maximum_height = 360;
  request.quality = 0.82;
  return request;
}

TEST(SipHash13, FileNamesHashTheLengthThenTheKey) {
  // Fixed expected names: if the hash or the bytes fed to it changed, entries already on disk
  // would no longer be found under their keys.
  EXPECT_EQ(thumbnail_cache_path("/d", "").filename(), "bd60acb658c79e45.thumb");
  EXPECT_EQ(thumbnail_cache_path("/d", "abc").filename(), "4aa3e4b34416e6c9.thumb");
  // Feeding in pieces gives the one-shot hash.
  const std::string text = "the quick brown fox jumps over the lazy dog";
  // The pieces are 3, 10 and 30 bytes long. None is a multiple of SipHash's eight-byte word, so
  // the hasher has to carry an unfinished word from one update to the next.
  SipHasher13 pieces(1, 2);
  pieces.update(std::string_view(text).substr(0, 3));
  pieces.update(std::string_view(text).substr(3, 10));
  pieces.update(std::string_view(text).substr(13));
  EXPECT_EQ(hex(pieces.finish()), hex(siphash13(1, 2, text)));
}

TEST(ThumbnailCacheKey, TextFormsOfSelectionsAndCreationTimes) {
  using S = WireSelection;
  EXPECT_EQ(thumbnail_selection_key_text(S{S::Default{}}), "Default");
  // Index 0 is written like the default, so both requests share one cache entry.
  EXPECT_EQ(thumbnail_selection_key_text(S{S::Index{0}}), "Default");
  EXPECT_EQ(thumbnail_selection_key_text(S{S::Index{2}}), "Index { index: 2 }");
  EXPECT_EQ(thumbnail_selection_key_text(S{S::Id{-7}}), "Id { id: -7 }");
  EXPECT_EQ(thumbnail_creation_key_text(std::nullopt), "None");
  EXPECT_EQ(thumbnail_creation_key_text(file_time_from_unix(-1, 0)), "None");
  EXPECT_EQ(thumbnail_creation_key_text(file_time_from_unix(12, 0)), "Some(12s)");
  EXPECT_EQ(thumbnail_creation_key_text(file_time_from_unix(12, 500'000'000)), "Some(12.5s)");
  // Zeros at the end of the fraction are dropped but those in front are kept: 50000000 ns is .05,
  // not .5.
  EXPECT_EQ(thumbnail_creation_key_text(file_time_from_unix(12, 50'000'000)), "Some(12.05s)");
  EXPECT_EQ(thumbnail_creation_key_text(file_time_from_unix(12, 100)), "Some(12.0000001s)");
}

TEST(ThumbnailCacheKey, NamesTheFileVersionAndEveryShapingField) {
  TempDir dir;
  const fs::path file = dir.path() / "clip.mp4";
  write_file(file, std::vector<std::uint8_t>(10, 0));
  // utimensat takes the access time first and the modification time second; both are set alike.
  // The key shows 123456789 ns as 123456700, cut to steps of 100 ns.
  const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto key = thumbnail_cache_key(file, defaults(), rational(1, 1));
  ASSERT_TRUE(key);
  // A NUL byte cannot occur in a path, so the path can never run into the fields that follow it.
  // The 10 after the version is the file size. The NUL is added as a separate string because a
  // literal would end there.
  const std::string prefix = file.string() + std::string(1, '\0') + "v5|10|1700000000|123456700|";
  EXPECT_EQ(key->substr(0, prefix.size()), prefix);
  // The fields are the selection, the time 1/1, the bounds, the format and the quality. The last
  // number is the bit pattern of the double 0.82, so the slightest change of quality gives another
  // key.
  EXPECT_TRUE(key->ends_with("|Default|1|1|640|360|Jpeg|4605561122934164029")) << *key;

  // Starts from fresh defaults each time, applies one change and returns the key for the same
  // file, so a difference can only come from that change.
  const auto changed = [&](auto change) {
    ThumbnailParameters request = defaults();
    MediaRational time = rational(1, 1);
    change(request, time);
    return *thumbnail_cache_key(file, request, time);
  };
  using S = WireSelection;
  // The tolerance is not part of the key: a request that differs only there finds the same entry.
  EXPECT_EQ(changed([](ThumbnailParameters& r, MediaRational&) { r.tolerance = rational(1, 10); }), *key);
  EXPECT_EQ(changed([](ThumbnailParameters& r, MediaRational&) { r.track_selection = S{S::Index{0}}; }), *key);
  const std::vector<std::string> others = {
      changed([](ThumbnailParameters& r, MediaRational&) { r.maximum_width = 641; }),
      changed([](ThumbnailParameters& r, MediaRational&) { r.maximum_height = 361; }),
      changed([](ThumbnailParameters& r, MediaRational&) { r.format = ThumbnailFormat::png; }),
      changed([](ThumbnailParameters& r, MediaRational&) { r.quality = 0.83; }),
      changed([](ThumbnailParameters& r, MediaRational&) { r.track_selection = S{S::Index{1}}; }),
      changed([](ThumbnailParameters&, MediaRational& t) { t = rational(3, 2); }),
  };
  for (const auto& other : others) EXPECT_NE(other, *key);

  const timespec before1970[2] = {{-5, 0}, {-5, 0}};
  // A modification time before 1970 has no form in the key, so there is no key at all, just as for
  // a missing file.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before1970, 0), 0);
  EXPECT_FALSE(thumbnail_cache_key(file, defaults(), rational(1, 1)));
  EXPECT_FALSE(thumbnail_cache_key(dir.path() / "missing", defaults(), rational(1, 1)));
}

TEST(ThumbnailMemoryCache, PictureSizeLimitAndHits) {
  ThumbnailMemoryCache cache;
  // The limit itself still fits; one byte more is not stored.
  update_thumbnail_memory_cache(cache, "fits", entry(kThumbnailPayloadLimit));
  update_thumbnail_memory_cache(cache, "over", entry(kThumbnailPayloadLimit + 1));
  EXPECT_TRUE(lookup_thumbnail_memory_cache(cache, "fits"));
  EXPECT_FALSE(lookup_thumbnail_memory_cache(cache, "over"));
  const auto state = cache.state().lock();
  // The refused insertion did not count as a use, but the lookup that found nothing did.
  EXPECT_EQ((*state)->use_counter, 3U);  // one insertion, two lookups
  // The key counts as well: four bytes for "fits" on top of the payload.
  EXPECT_EQ((*state)->total_bytes, 4 + kThumbnailPayloadLimit);
}

TEST(ThumbnailMemoryCache, EvictsTheLeastRecentlyUsedPastTheLimits) {
  ThumbnailMemoryCache cache;
  // Fills the cache to exactly its 4096 entries, so nothing has been evicted yet.
  for (int i = 0; i < 4096; ++i) update_thumbnail_memory_cache(cache, fmt::format("k{}", i), entry(1));
  ASSERT_TRUE(lookup_thumbnail_memory_cache(cache, "k0"));  // protects the oldest
  // One entry too many. k0 was used a moment ago, which leaves k1 as the least recently used.
  update_thumbnail_memory_cache(cache, "k4096", entry(1));
  EXPECT_TRUE(lookup_thumbnail_memory_cache(cache, "k0"));
  EXPECT_FALSE(lookup_thumbnail_memory_cache(cache, "k1"));
  EXPECT_EQ((*cache.state().lock())->entries.size(), 4096U);

  // 64 MiB counts keys too: three pictures of 16 MiB and their keys fit, a fourth evicts one.
  ThumbnailMemoryCache bytes;
  // Each entry takes 16 MiB plus a two-byte key. Four come to 64 MiB and 8 bytes, so it is the
  // keys alone that push the total past the limit and evict b0.
  for (int i = 0; i < 4; ++i)
    update_thumbnail_memory_cache(bytes, fmt::format("b{}", i), entry(kThumbnailPayloadLimit));
  EXPECT_FALSE(lookup_thumbnail_memory_cache(bytes, "b0"));
  EXPECT_TRUE(lookup_thumbnail_memory_cache(bytes, "b1"));
  EXPECT_EQ((*bytes.state().lock())->total_bytes, 3 * (2 + kThumbnailPayloadLimit));
}

TEST(ThumbnailMemoryCache, ABrokenLockIsBypassed) {
  ThumbnailMemoryCache cache;
  update_thumbnail_memory_cache(cache, "k", entry(1));
  try {
    // The guard is destroyed while the exception unwinds, and this leaves the lock broken. From
    // then on lookups miss, updates have no effect and counting a write gives no number, but no
    // call throws or hangs.
    auto guard = cache.state().lock();
    throw 1;
  } catch (int) {}
  EXPECT_FALSE(lookup_thumbnail_memory_cache(cache, "k"));
  update_thumbnail_memory_cache(cache, "j", entry(1));
  EXPECT_FALSE(count_thumbnail_write(cache));
}

// Each test gets a new fixture and with it an empty root folder, so entries of one test cannot be
// seen by another.
class ThumbnailDiskCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", root_.path().c_str(), 1);
    // Must follow the setting of LOCALAPPDATA, from which the folder is derived.
    directory_ = *thumbnail_cache_directory();
  }
  // Pruning runs in the background. It has to end before root_ is destroyed, which happens after
  // this function, or it would still be working in a folder that is being deleted.
  void TearDown() override {
    while (thumbnail_pruning_running()) std::this_thread::yield();
    ::unsetenv("LOCALAPPDATA");
  }
  // Uses a new memory cache each time, so the write is the first that cache has counted, and a
  // first write also starts a pruning run.
  fs::path write(const std::string& key, const ThumbnailResult& picture) {
    ThumbnailMemoryCache cache;
    write_thumbnail_cache_entry(cache, key, picture);
    return thumbnail_cache_path(directory_, key);
  }

  TempDir root_;
  fs::path directory_;
};

TEST_F(ThumbnailDiskCache, WritesTheHeaderKeyAndPayloadAndReadsThemBack) {
  EXPECT_EQ(directory_, root_.path() / "Velmor/Cache/Thumbnails-v1");
  const fs::path path = write("key", thumbnail(5));
  const auto bytes = read_file(path);
  // The header is 8 bytes of magic, 4 each for key length, width and height, 8 + 4 for the time, 4
  // for the payload length and 8 for the checksum, 44 in all. The key and the payload follow.
  ASSERT_EQ(bytes.size(), 44U + 3 + 5);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QVRTHM01");
  // Numbers are stored low byte first, so for these small values the first byte of each field is
  // enough to check.
  EXPECT_EQ(bytes[8], 3);   // key length
  EXPECT_EQ(bytes[12], 4);  // width
  EXPECT_EQ(bytes[16], 3);  // height
  EXPECT_EQ(bytes[20], 1);  // time 1/2
  EXPECT_EQ(bytes[28], 2);
  EXPECT_EQ(bytes[32], 5);  // payload length
  EXPECT_EQ(std::string(bytes.begin() + 44, bytes.begin() + 47), "key");
  const auto read = read_thumbnail_cache_entry(directory_, "key");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->actual_time, rational(1, 2));
  EXPECT_EQ(read->payload, std::vector<std::uint8_t>(5, 7));
  // Nothing but the finished entry may remain; a temporary file left over from writing would show
  // up here.
  for (const auto& listed : fs::directory_iterator(directory_)) EXPECT_EQ(listed.path().extension(), ".thumb");
}

TEST_F(ThumbnailDiskCache, BadFilesAreDeletedAndMissed) {
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  // Overwrites a 32-bit header field in place, in the file's byte order.
  const auto set32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::vector<Case> cases = {
      {"flipped payload byte", [](auto& b) { b.back() ^= 1; }},
      {"other key bytes", [](auto& b) { b[44] = 'K'; }},
      {"bad magic", [](auto& b) { b[0] = 'X'; }},
      {"width 0", [&](auto& b) { set32(b, 12, 0); }},
      {"payload length 0", [&](auto& b) { set32(b, 32, 0); }},
      {"payload length over 16 MiB", [&](auto& b) { set32(b, 32, kThumbnailPayloadLimit + 1); }},
      {"timescale 0", [&](auto& b) { set32(b, 28, 0); }},
      {"time stored as 2/4",
       [&](auto& b) {
         // The checksum covers the time too. It is computed again for 2/4 and stored at offset 36,
         // so that the entry is refused for its unreduced time and not for a wrong sum.
         b[20] = 2, set32(b, 28, 4);
         const std::vector<std::uint8_t> payload(b.end() - 5, b.end());
         const std::uint64_t sum = thumbnail_cache_checksum(payload, 4, 3, 2, 4);
         for (int i = 0; i < 8; ++i) b[36 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
       }},
      {"truncated payload", [](auto& b) { b.pop_back(); }},
  };
  // The entry is written anew for each case, because the failed read of the case before has
  // deleted it.
  for (const auto& c : cases) {
    const fs::path path = write("key", thumbnail(5));
    auto bytes = read_file(path);
    c.spoil(bytes);
    write_file(path, bytes);
    EXPECT_FALSE(read_thumbnail_cache_entry(directory_, "key")) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
  // An entry that was never written is a plain miss as well.
  EXPECT_FALSE(read_thumbnail_cache_entry(directory_, "never written"));
}

TEST_F(ThumbnailDiskCache, SizeBoundIsHeaderKeyAndTheLargestPayload) {
  const std::string key = "big";
  const fs::path path = write(key, thumbnail(kThumbnailPayloadLimit));
  // 16777260 is the 44-byte header plus the 16 MiB payload limit.
  EXPECT_EQ(fs::file_size(path), key.size() + 16'777'260);
  EXPECT_TRUE(read_thumbnail_cache_entry(directory_, key));
  auto bytes = read_file(path);
  // With the largest payload a single extra byte takes the file over the bound, so it is refused
  // and deleted.
  bytes.push_back(0);
  write_file(path, bytes);
  EXPECT_FALSE(read_thumbnail_cache_entry(directory_, key));
  EXPECT_FALSE(fs::exists(path));
  // A smaller file with trailing bytes is read: they are not inspected.
  const fs::path small = write(key, thumbnail(5));
  bytes = read_file(small);
  bytes.push_back(0);
  write_file(small, bytes);
  EXPECT_TRUE(read_thumbnail_cache_entry(directory_, key));
}

TEST_F(ThumbnailDiskCache, NoFolderMeansMemoryOnly) {
  ::unsetenv("LOCALAPPDATA");
  const char* home = std::getenv("HOME");
  // Copied into a string, because the pointer from getenv may not be used once the variable has
  // been removed.
  const std::string saved_home = home != nullptr ? home : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_FALSE(thumbnail_cache_directory());
  ThumbnailMemoryCache cache;
  // Without a folder the write still has to fill the memory cache.
  write_thumbnail_cache_entry(cache, "k", thumbnail(5));
  EXPECT_TRUE(lookup_thumbnail_memory_cache(cache, "k"));
  // This call is itself a count, so a result of 1 means that the write above did not add one.
  EXPECT_FALSE(count_thumbnail_write(cache) > 1U);  // no disk attempt was counted
  if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(ThumbnailDiskCache, TheFirstAndEvery64thWriteStartPruning) {
  ThumbnailMemoryCache cache;
  std::vector<std::uint64_t> pruned_at;
  // Each round first waits for pruning to end, since a run still going from the round before could
  // delete this round's file and make the wrong write look like the cause.
  for (int i = 1; i <= 66; ++i) {
    while (thumbnail_pruning_running()) std::this_thread::yield();
    // A stale temporary file shows whether the write started a pruning run.
    const fs::path stale = directory_ / fmt::format("s{}.tmp", i);
    if (i > 1) {
      write_file(stale, {1});
      // Two hours is old enough for pruning to treat a temporary file as abandoned.
      fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    // The same cache serves all rounds, since it holds the counter that decides when pruning
    // starts.
    write_thumbnail_cache_entry(cache, fmt::format("k{}", i), thumbnail(5));
    while (thumbnail_pruning_running()) std::this_thread::yield();
    if (i == 1 || !fs::exists(stale)) pruned_at.push_back(static_cast<std::uint64_t>(i));
    // Does nothing if pruning has already taken the file.
    fs::remove(stale);
  }
  // Write 65 is the first one 64 writes after write 1; write 64 itself starts nothing.
  EXPECT_EQ(pruned_at, (std::vector<std::uint64_t>{1, 65}));
}

TEST(ThumbnailPruning, DeletesTheOldestDownTo512MiBAndStaleTemporaries) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  constexpr std::uintmax_t mib = 1 << 20;
  for (int i = 0; i < 600; ++i) {
    // The oldest file (i = 0) is named 600 and the newest (i = 599) is named 1, so deleting in the
    // order of names would remove the wrong ones.
    const fs::path file = dir.path() / fmt::format("{:016x}.thumb", 600 - i);  // names against age order
    write_file(file, {});
    fs::resize_file(file, mib);  // sparse: the listing's size is what counts
    // Set last, because writing and resizing both change the modification time.
    fs::last_write_time(file, now - std::chrono::minutes(1000 - i));
  }
  const fs::path stale = dir.path() / "a.1-2.tmp", fresh = dir.path() / "b.1-3.tmp", other = dir.path() / "c.bin";
  for (const auto& f : {stale, fresh, other}) write_file(f, std::vector<std::uint8_t>(10, 0));
  // Two hours against ten minutes: the younger temporary file may belong to a write still going on
  // and has to stay. c.bin is older than both but is neither an entry nor a temporary file.
  fs::last_write_time(stale, now - std::chrono::hours(2));
  fs::last_write_time(fresh, now - std::chrono::minutes(10));
  fs::last_write_time(other, now - std::chrono::hours(99));

  // Takes the time as an argument, so the ages are exactly those set above, however long the
  // preparation took.
  prune_thumbnail_cache(dir.path(), now);

  std::uintmax_t total = 0;
  int kept = 0;
  for (const auto& listed : fs::directory_iterator(dir.path())) {
    if (listed.path().extension() != ".thumb") continue;
    total += listed.file_size();
    ++kept;
  }
  EXPECT_LE(total, kThumbnailDiskByteLimit);
  // 600 files of 1 MiB are 88 over the limit of 512 MiB, so the 88 oldest go and exactly 512
  // remain.
  EXPECT_EQ(kept, 512);
  EXPECT_FALSE(fs::exists(dir.path() / fmt::format("{:016x}.thumb", 600)));  // the oldest
  EXPECT_TRUE(fs::exists(dir.path() / fmt::format("{:016x}.thumb", 1)));     // the newest
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(thumbnail_pruning_running());
}

}  // namespace
}  // namespace velmor::media
