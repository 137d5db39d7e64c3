# libmosquitto, the MQTT client library the board's sharing is built on, as the target
# quorel::mosquitto on both platforms:
#   Linux    Debian's libmosquitto-dev, through pkg-config
#   Windows  a static libmosquitto cross-built from Debian's source package of mosquitto
#            (scripts/build-mosquitto-windows), found under QUOREL_MOSQUITTO_PREFIX
#            (include/mosquitto.h, lib/libmosquitto_static.a); scripts/build-windows
#            passes it
include_guard(GLOBAL)

if(WIN32)
  set(QUOREL_MOSQUITTO_PREFIX "" CACHE PATH "libmosquitto cross-built for Windows")
  find_path(QUOREL_MOSQUITTO_INCLUDE mosquitto.h PATHS ${QUOREL_MOSQUITTO_PREFIX}/include
            NO_DEFAULT_PATH)
  find_library(QUOREL_MOSQUITTO_LIBRARY NAMES mosquitto_static mosquitto
               PATHS ${QUOREL_MOSQUITTO_PREFIX}/lib NO_DEFAULT_PATH)
  if(NOT QUOREL_MOSQUITTO_INCLUDE OR NOT QUOREL_MOSQUITTO_LIBRARY)
    message(FATAL_ERROR "No libmosquitto for Windows under '${QUOREL_MOSQUITTO_PREFIX}': "
                        "build it with scripts/build-mosquitto-windows and pass "
                        "-DQUOREL_MOSQUITTO_PREFIX=<its output>")
  endif()
  add_library(quorel::mosquitto STATIC IMPORTED GLOBAL)
  set_target_properties(quorel::mosquitto PROPERTIES
    IMPORTED_LOCATION ${QUOREL_MOSQUITTO_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${QUOREL_MOSQUITTO_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC
    INTERFACE_LINK_LIBRARIES ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QUOREL_MOSQUITTO REQUIRED IMPORTED_TARGET GLOBAL libmosquitto)
  add_library(quorel::mosquitto ALIAS PkgConfig::QUOREL_MOSQUITTO)
endif()
