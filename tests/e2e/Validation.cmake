merrowin_add_test(e2e_validation_tests
  PREFIX e2e
  LABELS e2e
  SOURCES ConsoleValidationTest.cpp
  LIBS merrowin_test_support merrowin_loopback_client)
target_compile_definitions(e2e_validation_tests PRIVATE MERROWIN_BINARY="$<TARGET_FILE:merrowin>")
add_dependencies(e2e_validation_tests merrowin)

if(MERROWIN_WITH_GUI)
  # The real form with its window and the notifications window, in process,
  # under Qt's offscreen platform.
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(e2e_window_tests
    WindowModeTest.cpp
    NotificationsWindowTest.cpp
    ${PROJECT_SOURCE_DIR}/tests/app/GuiTestMain.cpp)
  target_link_libraries(e2e_window_tests PRIVATE
    merrowin_form merrowin_app_gui merrowin_notifications_gui merrowin_records merrowin_test_support
    merrowin_loopback_client
    Qt6::Test GTest::gtest merrowin_defaults)
  target_include_directories(e2e_window_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/app)
  gtest_discover_tests(e2e_window_tests
    TEST_PREFIX "e2e."
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "e2e;gui" ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
