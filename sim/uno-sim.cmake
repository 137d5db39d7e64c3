# uno-sim: the board simulator. Plain C++ and POSIX (pseudo-terminals, poll, inotify);
# no Qt, so it builds with QUOREL_GUI off too.
add_executable(uno-sim
  uno_sim.cpp
  board.cpp
  controls.cpp
  frame_log.cpp
  pty.cpp
  usb_bridge.cpp
  screen.cpp
)
target_include_directories(uno-sim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(uno-sim PRIVATE UNO_SIM_VERSION="${PROJECT_VERSION}")
