# The front panel program. Its callbacks are found by name at run time, so the
# executable exports its symbols; the panel file is copied next to it.
add_library(quorel_front STATIC Quorel.cpp Display.cpp Commands.cpp RecordPanel.cpp Record.cpp Share.cpp
                                KeyBand.cpp)
target_include_directories(quorel_front PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quorel_front PUBLIC quorel_uno quorel_panel quorel_threads quorel_files quorel_mqtt)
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

if(WIN32)
  # The icon, drawn from packaging/quorel.svg at build time, and the version information,
  # as resources of quorel.exe.
  find_program(QUOREL_RSVG_CONVERT rsvg-convert)
  find_program(QUOREL_CONVERT convert)
  if(NOT QUOREL_RSVG_CONVERT OR NOT QUOREL_CONVERT)
    message(FATAL_ERROR "The Windows program's icon needs rsvg-convert (Debian: librsvg2-bin) and "
                        "convert (imagemagick): sudo bash scripts/install-deps")
  endif()
  set(QUOREL_ICON ${CMAKE_BINARY_DIR}/quorel.ico)
  set(_pictures ${PROJECT_SOURCE_DIR}/packaging/windows/make-pictures)
  add_custom_command(OUTPUT ${QUOREL_ICON}
    COMMAND bash ${_pictures} icon ${QUOREL_ICON}
    DEPENDS ${_pictures} ${PROJECT_SOURCE_DIR}/packaging/quorel.svg
    COMMENT "Drawing quorel.ico from packaging/quorel.svg" VERBATIM)
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE QUOREL_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
  if(NOT QUOREL_COPYRIGHT)
    message(FATAL_ERROR "LICENSE has no Copyright line for the program's version information")
  endif()
  configure_file(quorel.rc.in ${CMAKE_CURRENT_BINARY_DIR}/quorel.rc @ONLY)
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/quorel.rc APPEND PROPERTY OBJECT_DEPENDS ${QUOREL_ICON})
  target_sources(quorel PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/quorel.rc)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

  # What is shipped is stripped: its debug information goes beside it, into quorel.exe.debug
  # (a debugger finds it there by the .gnu_debuglink the stripped program names it with),
  # and stays out of the ZIP and the installer.
  add_custom_command(TARGET quorel POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug quorel.exe quorel.exe.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=quorel.exe.debug quorel.exe
    WORKING_DIRECTORY $<TARGET_FILE_DIR:quorel> VERBATIM)
endif()
