# Tests of the window side of the application shell (Qt Widgets, offscreen
# platform, label gui) and of its Qt-free append rule (label unit).
# Included from tests/app/CMakeLists.txt when MERROWIN_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Test)

merrowin_add_test(app_logtext_tests
  PREFIX app
  LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogTextTest.cpp
  LIBS merrowin_app_core)

# A main of its own: the offscreen platform is forced there, and every test
# makes its own application object. (No LeakSanitizer suppressions are
# needed: under MERROWIN_SANITIZE=address Qt reports no leaks here.)
set(_merrowin_gui_test_env "QT_QPA_PLATFORM=offscreen")

add_executable(app_gui_tests
  ${CMAKE_CURRENT_LIST_DIR}/GuiTestMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.h
  ${CMAKE_CURRENT_LIST_DIR}/GuiLogTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuiShellTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuiBurstTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuiWindowTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuiParamsTest.cpp)
target_link_libraries(app_gui_tests PRIVATE merrowin_app_gui Qt6::Test GTest::gtest merrowin_defaults)
target_include_directories(app_gui_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
gtest_discover_tests(app_gui_tests
  TEST_PREFIX "app."
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS gui ENVIRONMENT "${_merrowin_gui_test_env}")

# The screenshot helper, and a test that it renders.
add_executable(merrowin_gui_screenshot ${CMAKE_CURRENT_LIST_DIR}/GuiScreenshot.cpp)
target_link_libraries(merrowin_gui_screenshot PRIVATE merrowin_app_gui Qt6::Test merrowin_defaults)
add_test(NAME app.GuiScreenshot.RendersWindowAndBox
  COMMAND merrowin_gui_screenshot ${CMAKE_CURRENT_BINARY_DIR}/merrowin-window.png
          --box ${CMAKE_CURRENT_BINARY_DIR}/merrowin-box.png)
set_tests_properties(app.GuiScreenshot.RendersWindowAndBox PROPERTIES
  LABELS gui ENVIRONMENT "${_merrowin_gui_test_env}")
