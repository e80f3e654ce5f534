#pragma once
// The process-wide state of the C libraries that every thread shares
// (OpenSSL, libcurl): set up once, on the main thread before `main` runs,
// and never torn down. A worker still inside a request, a random draw or a
// hash when the process exits (a quote fetch, a macro refresh) then never
// meets the locks and tables that OpenSSL's own exit handler would free,
// and no worker races another to set the libraries up.

namespace pelmora::base {

// Sets the libraries up when that has not happened yet (before `main` it
// has); true when libcurl is ready. Cheap after the first call and safe
// from any thread. Every user of OpenSSL or libcurl in the engine calls it
// first, which also keeps this module in every program that uses them.
bool prepare_shared_libraries();

}  // namespace pelmora::base
