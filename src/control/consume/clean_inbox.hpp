#pragma once
// The clean task over the data server's event inbox: for each tenant folder
// of `data/server/trades` holding `events.ndjson`, the events appended since
// the tenant's cursor are cleaned and appended to the month file of the
// tenant's hash. Bookkeeping lives in `data/consumed/consumer.db`:
//   cursors(tenant, file_offset)  byte offset after the last whole line done
//   cleaned_keys(tenant, key)     SHA-256 of each raw event taken before
// An event whose key was taken before is skipped, so no event is counted
// twice, also when the inbox file is rewritten from its start (a file shorter
// than its cursor is read again from the start). The cursor and the keys move
// in one transaction after the cleaned events were written. A last line
// without its line feed waits for the next run. Folder names that are no
// plain names are passed over with a warning.

#include <string>

#include "control/consume/consumer_files.hpp"

namespace pelmora::control::consume {

struct InboxCleaning {
  long long cleaned = 0;    // events written to the month files
  long long skipped = 0;    // events taken before
  long long bad_lines = 0;  // lines that were no JSON object
};

// Throws std::runtime_error when `data/server/trades` does not exist or the
// bookkeeping cannot be read or written.
InboxCleaning clean_inbox();

}  // namespace pelmora::control::consume
