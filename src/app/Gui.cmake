# The window side of the application shell (Qt Widgets): the main window with
# its activity log, the message boxes and the GUI side of the hand-over queue.
# Included from src/app/CMakeLists.txt when MERROWIN_WITH_GUI is on.
add_library(merrowin_app_gui STATIC
  MainWindow.h
  MainWindow.cpp
  GuiShell.h
  GuiShell.cpp
  ParamsDialog.h
  ParamsDialog.cpp)
set_target_properties(merrowin_app_gui PROPERTIES AUTOMOC ON)
target_compile_definitions(merrowin_app_gui PRIVATE MERROWIN_APP_ID="${MERROWIN_APP_ID}")
target_link_libraries(merrowin_app_gui
  PUBLIC Qt6::Widgets merrowin_app_core
  PRIVATE merrowin_records merrowin_notifications_gui merrowin_defaults)

# The program icon (MAINICON), embedded as :/merrowin/merrowin.png. For a
# static library Qt builds the resource as an object library that travels
# with the target, so it is registered in every program that links it.
# resources/make_icon.py draws it.
set(_merrowin_icon ${PROJECT_SOURCE_DIR}/resources/merrowin.png)
set_source_files_properties(${_merrowin_icon} PROPERTIES QT_RESOURCE_ALIAS merrowin.png)
qt_add_resources(merrowin_app_gui merrowin_icon
  PREFIX /merrowin
  FILES ${_merrowin_icon})
