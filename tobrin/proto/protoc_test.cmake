# The schema compile step's messages: on a small schema tree, an import
# used only through an enum-typed field's (tobrin.schema.enum_type) is not
# reported, one used by nothing is, as protoc gives it.
#   cmake -DPROTOC=... -DINCLUDE=... -DWORK=<scratch folder> -DSCRIPT=protoc.cmake
#         -DOPTIONS=schema_options.proto -P protoc_test.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/root/tA ${WORK}/root/tB ${WORK}/root/tC ${WORK}/out)
configure_file(${OPTIONS} ${WORK}/root/schema_options.proto COPYONLY)
file(WRITE ${WORK}/root/tA/TA.proto "syntax = \"proto2\";\npackage TA;\nenum Kind { ONE = 0; }\n")
file(WRITE ${WORK}/root/tB/TB.proto "syntax = \"proto2\";\npackage TB;\nmessage Unused { optional int32 n = 1; }\n")
file(WRITE ${WORK}/root/tC/TC.proto
     "syntax = \"proto2\";\npackage TC;\nimport \"tA/TA.proto\";\nimport \"tB/TB.proto\";\n"
     "import \"schema_options.proto\";\n"
     "message Uses { optional int32 kind = 1 [(tobrin.schema.enum_type) = \"TA.Kind\"]; }\n")
# protoc itself reports both imports.
execute_process(COMMAND ${PROTOC} --cpp_out=${WORK}/out -I ${WORK}/root -I ${INCLUDE} tC/TC.proto
                ERROR_VARIABLE raw RESULT_VARIABLE raw_rc)
foreach(name tA/TA tB/TB)
  string(FIND "${raw}" "Import ${name}.proto is unused." at)
  if(at LESS 0 OR NOT raw_rc EQUAL 0)
    message(FATAL_ERROR "protoc (${raw_rc}) did not report ${name}.proto as unused:\n${raw}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -DPROTOC=${PROTOC} -DROOT=${WORK}/root -DOUT=${WORK}/out
                        -DINCLUDE=${INCLUDE} -P ${SCRIPT}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(said "${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the compile step failed (${rc}):\n${said}")
endif()
string(FIND "${said}" "Import tA/TA.proto is unused." used_at)
string(FIND "${said}" "tC/TC.proto:4:1: warning: Import tB/TB.proto is unused." unused_at)
if(NOT used_at LESS 0 OR unused_at LESS 0)
  message(FATAL_ERROR "expected only the unused import of tB/TB.proto reported, got:\n${said}")
endif()
if(NOT EXISTS ${WORK}/out/tC/TC.pb.cc)
  message(FATAL_ERROR "no generated code for tC/TC.proto")
endif()
message(STATUS "schema compile step: 1 unused import reported, 1 used through its enum option not")
