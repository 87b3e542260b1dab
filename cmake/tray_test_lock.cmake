# Read by ctest after the discovered tests: the desktop tray test records from the one PulseAudio
# daemon of the session, so it shares the "pulse" lock with the other tests on that daemon.
set_tests_properties("TrayDesktop.MenuOverDBusAndTheHotKeyStartAndStopARecording" PROPERTIES RESOURCE_LOCK pulse)
