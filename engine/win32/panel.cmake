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

# The back end's tests, run under Wine on a display (scripts/test-panel-windows).
if(NOT TARGET GTest::gtest)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -Wno-error)
endif()
set(QUOREL_CORPUS ${CMAKE_CURRENT_LIST_DIR}/../../fuzz/corpus/fuzz_panel_file)
file(GLOB QUOREL_CORPUS_GZ ${QUOREL_CORPUS}/*.uir.gz)
set(QUOREL_CORPUS_UNPACKED "")
foreach(gz ${QUOREL_CORPUS_GZ})
  get_filename_component(name ${gz} NAME_WLE)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/corpus/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/corpus
    COMMAND sh -c "gzip -dc \"$0\" > \"$1\"" ${gz} ${CMAKE_BINARY_DIR}/corpus/${name}
    DEPENDS ${gz} VERBATIM)
  list(APPEND QUOREL_CORPUS_UNPACKED ${CMAKE_BINARY_DIR}/corpus/${name})
endforeach()
add_executable(panel_win32_test ${QUOREL_PANEL_TESTS}/panel_win32_test.cpp ${QUOREL_CORPUS_UNPACKED})
target_link_libraries(panel_win32_test PRIVATE quorel_panel GTest::gtest)
# Wine names the Linux root Z:.
target_compile_definitions(panel_win32_test PRIVATE QUOREL_TEST_DATA="Z:${CMAKE_BINARY_DIR}"
                           QUOREL_CORPUS_DIR="Z:${QUOREL_CORPUS}")
set_target_properties(panel_win32_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(panel_win32_test panel_demo) # which puts Quorel.uir beside it
