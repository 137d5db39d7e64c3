# Panels on Win32 controls, loaded from the same Designer file as on Linux.
# Included from engine/CMakeLists.txt on WIN32. Every executable that links quorel_panel
# gets the manifest (common controls 6, per-monitor DPI awareness v2) as a resource.
add_library(quorel_panel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/led.cpp)
target_include_directories(quorel_panel PUBLIC ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quorel_panel PUBLIC quorel_threads comctl32 ole32 oleaut32 oleacc shlwapi uuid gdi32 user32)
target_sources(quorel_panel INTERFACE ${CMAKE_CURRENT_LIST_DIR}/panel.rc)
# The callbacks of a program are its exports: GetProcAddress finds them by name.
target_link_options(quorel_panel INTERFACE -Wl,--export-all-symbols)

# The real panel file with callbacks that print each commit: for looking at the window
# and driving it with the keyboard under Wine (tests/panel_win32/).
set(QUOREL_PANEL_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests/panel_win32)
add_executable(panel_demo ${QUOREL_PANEL_TESTS}/panel_demo.cpp)
target_link_libraries(panel_demo PRIVATE quorel_panel)
set_target_properties(panel_demo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_custom_command(TARGET panel_demo POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_LIST_DIR}/../../app/Quorel.uir ${CMAKE_BINARY_DIR}/Quorel.uir)
