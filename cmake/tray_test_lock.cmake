# Read by ctest after the discovered tests (their names are in quorvel_tests_TESTS). The desktop
# tray test runs the real program, which records from the session's one PulseAudio daemon and reads
# the session's one keyring entry at its start, so it takes both locks the other tests on those
# services take.
set(qv_tray_desktop_test "TrayDesktop.MenuOverDBusAndTheHotKeyStartAndStopARecording")
list(FIND quorvel_tests_TESTS "${qv_tray_desktop_test}" qv_found)
if(NOT qv_found EQUAL -1)
  set_tests_properties("${qv_tray_desktop_test}" PROPERTIES RESOURCE_LOCK "keyring;pulse")
endif()
