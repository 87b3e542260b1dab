# Read by ctest after the discovered tests (their names are in quorvel_tests_TESTS). The desktop
# tray test runs the real program, which records from the session's one PulseAudio daemon, reads
# the session's one keyring entry at its start and grabs Super+Shift+0 on the session's display.
# It takes both locks; the window test, which runs the real program too, takes the keyring lock,
# so the two never compete for the hot key.
set(qv_tray_desktop_test "TrayDesktop.MenuOverDBusAndTheHotKeyStartAndStopARecording")
list(FIND quorvel_tests_TESTS "${qv_tray_desktop_test}" qv_found)
if(NOT qv_found EQUAL -1)
  set_tests_properties("${qv_tray_desktop_test}" PROPERTIES RESOURCE_LOCK "keyring;pulse")
endif()
list(FIND quorvel_tests_TESTS "GtkShell.PageTalksToHostAndBack" qv_found)
if(NOT qv_found EQUAL -1)
  set_tests_properties("GtkShell.PageTalksToHostAndBack" PROPERTIES RESOURCE_LOCK "keyring")
endif()
