#pragma once
// The session journal: one framed record per saved revision of a session, in one append-only
// file, with a checkpoint file beside it.
//
// A frame is a big-endian 32-bit payload length (at most 64 MiB), the CRC-32 of the payload, the
// CRC-32 of those first 8 header bytes, then the payload: one compact UTF-8 JSON object. The first
// record of a journal holds the whole snapshot; each later one only the difference to the
// revision before (members set, lists as a kept prefix plus appended items, members removed).
// All records of a journal and its checkpoint carry the journal's generation, 24 random
// Base64url characters. Journals of earlier versions (one whole snapshot per frame, no version
// marker) read as they stand and are migrated before the next write.
//
// A torn last write is not damage: a scan ends at a last frame that is short, or that fails its
// header or payload check with nothing complete after it (only zero bytes, or the end of the
// file); the store cuts such a tail off at its next write. Damage followed by a complete frame
// fails the scan. Every function here blocks on the disk: call them from background workers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_agent/model/json.hpp>
#include <velmor_agent/session/session_snapshot.hpp>

namespace velmor::agent {

inline constexpr std::uint32_t kJournalRecordLimit = 67'108'864;
inline constexpr std::size_t kJournalHeaderSize = 12;
inline constexpr int kJournalVersion = 2;

// CRC-32 (ISO-HDLC): check value 0xCBF43926 for "123456789".
[[nodiscard]] std::uint32_t journalCrc(std::string_view bytes) noexcept;

// The frame of one record. AgentException(argument, "Checkpoint exceeds journal record limit")
// when the payload is longer than the limit.
[[nodiscard]] std::string journalFrame(const Json& record);

// A snapshot record when there is no previous state, else the delta from `previous` to `next`.
// AgentException(type) when next's "revision" is not an integer.
[[nodiscard]] Json journalRecord(const Json* previous, const Json& next, const std::string& generation);
// The same record from snapshots, without building their stored forms: unchanged members are
// found by identity first, and only the appended list items are written out.
[[nodiscard]] Json journalRecord(const SessionSnapshot* previous, const SessionSnapshot& next,
                                 const std::string& generation);

// The state after `record`; `state` is null when there is none yet. Format errors as the journal
// names them ("Unsupported journal format", "Invalid journal delta base", ...).
[[nodiscard]] Json replayRecord(Json state, const Json& record);

struct JournalScan {
  // With retainAll every state in order, otherwise the last one (or none).
  std::vector<SessionSnapshot> snapshots;
  // Position after the last complete frame (0 when there is none).
  std::uint64_t end = 0;
  // Where the last complete frame starts.
  std::uint64_t offset = 0;
  // Payload CRC-32 of the last complete frame.
  std::uint32_t crc = 0;
  // None for an empty or legacy journal.
  std::optional<std::string> generation;
  // Revision of the checkpointed state when the scan started from the checkpoint, else 0.
  std::int64_t checkpointRevision = 0;
  bool legacy = false;
};

struct JournalScanOptions {
  // Called with each state, in order.
  std::function<void(const Json& state)> onState{};
  bool retainAll = false;
  bool useCheckpoint = true;
};

// A missing file scans empty. Format errors for damage and broken chains; std::system_error
// when the file cannot be read.
[[nodiscard]] JournalScan scanJournal(const std::filesystem::path& journal, const std::string& id,
                                      const JournalScanOptions& options = {});

// Writes "<journal>.checkpoint" (through "<journal>.checkpoint.tmp", flushed, renamed, and the
// folder flushed) from the scan's last snapshot. Only for a scan with a generation and a
// snapshot; never fails.
void writeJournalCheckpoint(const std::filesystem::path& journal, const std::string& id,
                            const JournalScan& scan) noexcept;

// Rewrites a legacy journal as a current one of a new generation (through "<journal>.migrating")
// and gives the scan of the result; any other journal is only scanned. A failure leaves the
// legacy journal untouched ("Migration mismatch", "Migration final checkpoint mismatch", or the
// file failure).
[[nodiscard]] JournalScan migrateJournal(const std::filesystem::path& journal, const std::string& id);

// 18 bytes of the secure random generator in Base64url: 24 characters.
[[nodiscard]] std::string newJournalGeneration();
// RFC 4648 URL-safe Base64 without "=".
[[nodiscard]] std::string base64UrlWithoutPadding(std::string_view bytes);

}  // namespace velmor::agent
