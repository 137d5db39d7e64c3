# The front panel program. Its callbacks are found by name at run time, so the
# executable exports its symbols; the panel file is copied next to it.
add_library(quorel_front STATIC Quorel.cpp Record.cpp KeyBand.cpp)
target_include_directories(quorel_front PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quorel_front PUBLIC quorel_uno quorel_panel quorel_threads)
# What --version and --help say; the package and the manual page say the same.
target_compile_definitions(quorel_front PRIVATE QUOREL_VERSION="${PROJECT_VERSION}"
                                                QUOREL_SUMMARY="${PROJECT_DESCRIPTION}")

add_executable(quorel $<TARGET_OBJECTS:quorel_startup>)
# quorel_startup also brings its link options (on Windows: -mwindows -municode).
target_link_libraries(quorel PRIVATE quorel_front quorel_startup)
set_target_properties(quorel PROPERTIES ENABLE_EXPORTS ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

set(QUOREL_PANEL_FILE ${CMAKE_CURRENT_SOURCE_DIR}/Quorel.uir CACHE INTERNAL "")
add_custom_command(TARGET quorel POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUOREL_PANEL_FILE} $<TARGET_FILE_DIR:quorel>/Quorel.uir)
