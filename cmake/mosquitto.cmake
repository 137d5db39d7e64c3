# libmosquitto, the MQTT client library the board's sharing is built on, as the target
# quorel::mosquitto on both platforms:
#   Linux    Debian's libmosquitto-dev, through pkg-config (built with TLS)
#   Windows  a static libmosquitto cross-built from Debian's source package of mosquitto
#            (scripts/build-mosquitto-windows), found under QUOREL_MOSQUITTO_PREFIX
#            (include/mosquitto.h, lib/libmosquitto_static.a, and for TLS OpenSSL's
#            lib/libssl.a and lib/libcrypto.a beside it); scripts/build-windows passes it
# QUOREL_MOSQUITTO_TLS (ON or OFF, in the cache so that every folder sees it, wherever
# this file was first included) tells whether the library speaks TLS (mqtts://); code
# that links quorel::mosquitto sees it as the macro QUOREL_MOSQUITTO_TLS, 1 or 0.
include_guard(GLOBAL)

if(WIN32)
  set(QUOREL_MOSQUITTO_PREFIX "" CACHE PATH "libmosquitto cross-built for Windows")
  find_path(QUOREL_MOSQUITTO_INCLUDE mosquitto.h PATHS ${QUOREL_MOSQUITTO_PREFIX}/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(QUOREL_MOSQUITTO_LIBRARY NAMES mosquitto_static
               PATHS ${QUOREL_MOSQUITTO_PREFIX}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QUOREL_MOSQUITTO_INCLUDE OR NOT QUOREL_MOSQUITTO_LIBRARY)
    message(FATAL_ERROR "No libmosquitto for Windows under '${QUOREL_MOSQUITTO_PREFIX}': "
                        "build it with scripts/build-mosquitto-windows and pass "
                        "-DQUOREL_MOSQUITTO_PREFIX=<its output>")
  endif()
  # OpenSSL beside it means libmosquitto was built with TLS, and needs it.
  set(ssl ${QUOREL_MOSQUITTO_PREFIX}/lib/libssl.a)
  set(crypto ${QUOREL_MOSQUITTO_PREFIX}/lib/libcrypto.a)
  if(EXISTS ${ssl} AND EXISTS ${crypto})
    set(QUOREL_MOSQUITTO_TLS ON CACHE INTERNAL "libmosquitto speaks TLS")
    # What libcrypto takes from Windows: sockets, the certificate store, and the screen
    # for its entropy on old systems.
    set(libraries ${ssl} ${crypto} ws2_32 crypt32 gdi32 user32 bcrypt)
  else()
    set(QUOREL_MOSQUITTO_TLS OFF CACHE INTERNAL "libmosquitto speaks TLS")
    set(libraries ws2_32)
  endif()
  add_library(quorel::mosquitto STATIC IMPORTED GLOBAL)
  set_target_properties(quorel::mosquitto PROPERTIES
    IMPORTED_LOCATION ${QUOREL_MOSQUITTO_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${QUOREL_MOSQUITTO_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS "LIBMOSQUITTO_STATIC;QUOREL_MOSQUITTO_TLS=$<BOOL:${QUOREL_MOSQUITTO_TLS}>"
    INTERFACE_LINK_LIBRARIES "${libraries}")
  message(STATUS "libmosquitto for Windows: ${QUOREL_MOSQUITTO_LIBRARY} (TLS ${QUOREL_MOSQUITTO_TLS})")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QUOREL_MOSQUITTO REQUIRED IMPORTED_TARGET GLOBAL libmosquitto)
  add_library(quorel::mosquitto ALIAS PkgConfig::QUOREL_MOSQUITTO)
  set(QUOREL_MOSQUITTO_TLS ON CACHE INTERNAL "libmosquitto speaks TLS")
  set_property(TARGET PkgConfig::QUOREL_MOSQUITTO APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
                                                                  QUOREL_MOSQUITTO_TLS=1)
endif()
