# Writes the header naming the checkout's commit; rewritten only when HEAD
# moved, so an unchanged tree rebuilds nothing. Run with -DSOURCE_DIR= -DOUT=.
# A tree exported without git (the self-modification lane's builds) is named
# by KAVIO_SOURCE_COMMIT in the environment.
if("$ENV{KAVIO_SOURCE_COMMIT}" MATCHES "^[0-9a-f]+$")
  set(commit "$ENV{KAVIO_SOURCE_COMMIT}")
  set(rc 0)
else()
  execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
endif()
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "unknown")
endif()
set(text "#define KAVIO_SOURCE_COMMIT \"${commit}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
