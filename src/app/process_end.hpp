#pragma once
// How the executable ends once its role has returned.
//
// A process whose named background threads (base::ThreadRegistry) have all
// finished ends as usual: exit handlers, then the destructors of the
// process-wide objects. A process with one still running (a daemon stopped
// while its macro refresh waits for a model or scores the sessions, a quote
// fetch, an analysis dimension past its limit) must not run those
// destructors under it: the thread would use the symbol registry, the
// learning store or a logging table after its destruction, and the process
// would crash instead of ending with its code. Such a process ends its
// stores itself (the trader-state database's kept connection when idle, this
// thread's connection to the learning store), then leaves at once with its
// code (base::leave_process).

namespace pelmora::app {

// Ends the stores this thread holds open: closes the kept trader-state
// connection when no thread is using it and this thread's connection to the
// installed learning store. Never throws.
void end_stores();

// `code` when no background thread runs (the caller returns it from main);
// otherwise ends the stores and leaves the process with `code` at once.
int end_process(int code);

}  // namespace pelmora::app
