// The journal's writes to its write-ahead log, gathered into large ones. SQLite writes a commit
// into the log one page at a time, in two calls per page (its 24-byte frame header, then the
// page): a mailing's batch makes some 16,000 calls for 34 MB, and the system's sync after so many
// small writes is slower too. Gathered, the same bytes reach the same places of the log in writes
// of up to 64 KiB, every one of them before the log is synced, read, resized or closed: the
// files hold the same bytes, and a commit that returns is as durable as before.
//
// The writes reach the file only at the log's sync, so only a connection that syncs the log at
// every commit (synchronous FULL) may use it: another connection reading the log would otherwise
// find a commit that is not yet in the file.
#pragma once

namespace kavrel {

// The name of the SQLite VFS that does this, to open a connection with: the platform's default
// VFS in every other respect. Registered at the first call; any thread.
const char* journal_vfs();

}  // namespace kavrel
