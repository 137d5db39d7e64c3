# Layers: the parts of the build, and of the test run, that need tools of their own
# (the AVR toolchain, simavr, clang's fuzzer run-time, xcb ...). A layer whose tools
# are missing must not just drop out of the test run, so:
#   - in CI (CI=true in the environment) and under scripts/test
#     (-DQUOREL_REQUIRE_ALL_LAYERS=ON) a missing tool fails the configure, naming
#     the Debian packages that bring it;
#   - anywhere else the layer is left out with a warning that says the same;
#   - a layer the developer does not want is switched off by its option
#     (-DQUOREL_AVR=OFF), and only that way.
#
#   quorel_layer(<OPTION> <what> PACKAGES <package>... [MISSING <thing>...] [REQUIRED])
#     Call after looking for the layer's tools; MISSING names what was not found (an
#     empty list, or no MISSING at all, when everything was). Sets <OPTION>_BUILT in
#     the caller's scope: ON when the layer is built, OFF when it is left out. REQUIRED
#     for a layer that is only built when asked for (an option OFF by default, such as
#     QUOREL_FUZZ): asked for and missing a tool, it fails wherever it is configured.
#
# A new layer needs an option, the search for its tools, and one call, e.g.
#   option(QUOREL_WINE "Run the Windows tests under Wine" ON)
#   find_program(QUOREL_WINE_PROGRAM wine)
#   set(_missing)
#   if(NOT QUOREL_WINE_PROGRAM)
#     list(APPEND _missing wine)
#   endif()
#   quorel_layer(QUOREL_WINE "the Windows tests under Wine" PACKAGES wine MISSING ${_missing})
#   if(NOT QUOREL_WINE_BUILT)
#     return()
#   endif()
include_guard(GLOBAL)

option(QUOREL_REQUIRE_ALL_LAYERS "Fail the configure when a layer's tools are missing (on when CI=true)" OFF)

# Whether this configure must have every layer: the option, or CI=true in the
# environment (checked at every configure, so a CI run never inherits a cached OFF).
function(quorel_layers_required out)
  if(QUOREL_REQUIRE_ALL_LAYERS OR "$ENV{CI}" STREQUAL "true")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

function(quorel_layer option what)
  cmake_parse_arguments(PARSE_ARGV 2 arg "REQUIRED" "" "PACKAGES;MISSING")
  if(NOT ${option})
    message(STATUS "${what}: switched off (${option}=OFF)")
    set(${option}_BUILT OFF PARENT_SCOPE)
    return()
  endif()
  if(NOT arg_MISSING)
    set(${option}_BUILT ON PARENT_SCOPE)
    return()
  endif()
  list(JOIN arg_MISSING ", " missing)
  list(JOIN arg_PACKAGES " " packages)
  string(CONCAT text "${what}: not found: ${missing}. Install the Debian package(s): "
                     "${packages} (scripts/install-deps installs them)")
  quorel_layers_required(required)
  if(required OR arg_REQUIRED)
    message(FATAL_ERROR "${text}, or switch the layer off with -D${option}=OFF.")
  endif()
  message(WARNING "${text}. Left out of this build; -D${option}=OFF says so on purpose, "
                  "and in CI (CI=true) or with -DQUOREL_REQUIRE_ALL_LAYERS=ON this fails.")
  set(${option}_BUILT OFF PARENT_SCOPE)
endfunction()
