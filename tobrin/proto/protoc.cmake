# Compiles every schema file under ROOT (schema_options.proto and
# <package>/<Package>.proto) into OUT with PROTOC, and passes protoc's
# messages on, less one that is false here: "Import X is unused" for an
# import whose enum the file names in an enum-typed field. Such fields are
# declared int32 with the enum in the (tobrin.schema.enum_type) option (see
# schema_options.proto), which protoc does not count as a use; the schema
# gives the import, and the registry depends on it. An import the file uses
# in no way is still reported, as is every other message.
#   cmake -DPROTOC=... -DROOT=... -DOUT=... -DINCLUDE=... -P protoc.cmake
file(GLOB files ${ROOT}/schema_options.proto ${ROOT}/*/*.proto)
execute_process(COMMAND ${PROTOC} --cpp_out=${OUT} -I ${ROOT} -I ${INCLUDE} ${files}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\n" ";" lines "${out}${err}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^(.+\\.proto):[0-9]+:[0-9]+: warning: Import ([^ ]+\\.proto) is unused\\.$")
    set(importer "${CMAKE_MATCH_1}")
    get_filename_component(package "${CMAKE_MATCH_2}" NAME_WE)
    if(NOT IS_ABSOLUTE "${importer}")
      set(importer "${ROOT}/${importer}")
    endif()
    if(EXISTS "${importer}")
      file(READ "${importer}" text)
      string(FIND "${text}" "(tobrin.schema.enum_type) = \"${package}." used)
      if(used GREATER_EQUAL 0)
        continue()
      endif()
    endif()
  endif()
  message("${line}")
endforeach()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "protoc failed (${rc})")
endif()
