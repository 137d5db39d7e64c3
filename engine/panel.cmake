# Panels on Qt 6 Widgets, loaded from Designer files at run time.
set(CMAKE_AUTOMOC ON)

add_library(quorel_panel STATIC panel.cpp led.cpp led.h)
target_include_directories(quorel_panel PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quorel_panel PUBLIC Qt6::Widgets Qt6::UiTools ${CMAKE_DL_LIBS} Threads::Threads)

# The process entry, linked into the program itself.
add_library(quorel_startup OBJECT startup.cpp)
target_include_directories(quorel_startup PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quorel_startup PUBLIC quorel_panel)
