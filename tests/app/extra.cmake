# The entry suite also runs the built executable end to end, the pipeline
# daemon against the advisor stand-in among them; the market interpreter
# tool reads its bars from the running advisor stand-in.
add_dependencies(test_app PelmoraEngine)
# The market tools read their bars, snapshots and calendar from the running
# advisor stand-in.
if(TARGET advisor-sim)
  add_dependencies(test_app advisor-sim)
endif()
# The GARCH tool reads its bars from the advisor stand-in's published files.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_app PRIVATE advisor_sim_lib)
endif()
# The update kill test kills its driver at each file operation of an update
# and starts the dashboard after each kill, on 4 workers: a test of its own
# with their processors and the time that takes on a loaded machine.
add_dependencies(test_app pelmora_fileop_kill)
target_compile_definitions(test_app PRIVATE PELMORA_FILEOP_KILL_SHIM="$<TARGET_FILE:pelmora_fileop_kill>")
add_test(NAME UpdateKillPoints COMMAND test_app --gtest_filter=UpdateKill.*)
set_tests_properties(UpdateKillPoints PROPERTIES ENVIRONMENT PELMORA_UPDATE_KILL_POINTS=1 PROCESSORS 4 TIMEOUT 600
                     FIXTURES_REQUIRED installation_watch)
# The books of one close through a full disk and a kill -9 at every file
# operation of the poll that books it (before and after the trading ledger's
# row, to the last store), on 6 workers that mostly wait: a test of its own
# with the time its many child processes take on a loaded machine.
add_test(NAME FullDiskBooksPoints COMMAND test_app --gtest_filter=FullDiskBooks.*)
set_tests_properties(FullDiskBooksPoints PROPERTIES ENVIRONMENT PELMORA_BOOKS_POINTS=1 PROCESSORS 2 TIMEOUT 600)
# The process tests that trade run on the real clock, so a fixture sized for
# the day sessions passes by day and fails at night. One of them runs with
# every process pinned by faketime to a Wednesday 23:00 UTC (the Asian
# session, the smallest built-in session scale) whatever the hour of the run.
# The library is preloaded here rather than through the `faketime` program:
# that program makes its shared clock under its own pid and refuses to start
# when an earlier process of the same pid left one behind (a killed process
# does), while the library itself takes such a leftover over. The test's
# process makes the shared clock and its children continue it.
find_library(PELMORA_LIBFAKETIME NAMES libfaketime.so.1 PATH_SUFFIXES faketime)
if(PELMORA_LIBFAKETIME)
  set(PELMORA_FAKETIME_ENV "LD_PRELOAD=${PELMORA_LIBFAKETIME};FAKETIME_DONT_RESET=1;FAKETIME_DONT_FAKE_MONOTONIC=1;NO_FAKE_STAT=1")
  add_test(NAME ExitPassAtAnAsianHour
           COMMAND $<TARGET_FILE:test_app> --gtest_filter=ExitPassProcess.AClosedTradeLeavesItsNoteAndRunsRingTwo)
  # Every process continues the one faked clock (no reset at each start);
  # file times and waits stay on the real clocks.
  set_tests_properties(ExitPassAtAnAsianHour PROPERTIES
                       ENVIRONMENT "${PELMORA_FAKETIME_ENV};FAKETIME=@2026-12-16 23:00:00" TIMEOUT 300)
  # The per-trade limit set by hand and the session of the daemon's own
  # close, on a Wednesday at 10:00 UTC (London's morning overlap with Asia).
  add_test(NAME RiskLimitAtATradingHour
           COMMAND $<TARGET_FILE:test_app>
                   --gtest_filter=ExitPassProcess.APerTradeLimitSetByHandIsEnforcedAndTheOwnCloseCarriesItsSession)
  set_tests_properties(RiskLimitAtATradingHour PROPERTIES
                       ENVIRONMENT "${PELMORA_FAKETIME_ENV};FAKETIME=@2026-12-16 10:00:00" TIMEOUT 300)
else()
  message(WARNING "libfaketime not found: ExitPassAtAnAsianHour and RiskLimitAtATradingHour are not run (scripts/install-deps installs it)")
endif()
# A minute of full disk under the running daemon with a position open, its
# stop crossed after the minute or during it, then the position's exit booked
# once: each a test of its own (its own mount namespace, which a process
# takes while it runs one thread only) with the time that takes.
add_test(NAME FullDiskMinute
         COMMAND test_app --gtest_filter=FullDiskMinuteProcess.TheDaemonLivesThroughAMinuteOfFullDiskAndBooksTheExitOnceWhenSpaceIsBack)
add_test(NAME FullDiskMinuteStopWhileFull
         COMMAND test_app --gtest_filter=FullDiskMinuteProcess.AStopCrossedWhileTheDiskIsFullIsSentThenAndBookedOnceWhenSpaceIsBack)
set_tests_properties(FullDiskMinute FullDiskMinuteStopWhileFull PROPERTIES ENVIRONMENT PELMORA_FULL_DISK_MINUTE=1
                     PROCESSORS 2 TIMEOUT 600)
# Both on a Wednesday at 10:00 UTC whatever the hour of the run: at the
# London and New York overlap the exit optimizer may take the position within
# the minute, so which close the test books would hang on the hour it runs.
if(PELMORA_FAKETIME_ENV)
  set_tests_properties(FullDiskMinute FullDiskMinuteStopWhileFull PROPERTIES ENVIRONMENT
                       "PELMORA_FULL_DISK_MINUTE=1;${PELMORA_FAKETIME_ENV};FAKETIME=@2026-12-16 10:00:00")
endif()
# The daemon's own position stopped out with the daemon killed at each file
# operation from the trading ledger's row to the last store of the close,
# then started again: a child process of this program per point, two at a
# time, with the time their daemons take.
add_test(NAME DaemonKillPoints COMMAND test_app --gtest_filter=DaemonKillPoints.*)
set_tests_properties(DaemonKillPoints PROPERTIES ENVIRONMENT PELMORA_DAEMON_KILL_POINTS=1 PROCESSORS 2 TIMEOUT 600)
