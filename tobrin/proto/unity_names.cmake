# Gives the two file-local tables every generated .pb.cc names alike their
# file's own names, so that the generated files compile in unity batches.
# Usage: cmake -DGEN=<folder of the generated code> -P unity_names.cmake
file(GLOB_RECURSE sources ${GEN}/*.pb.cc)
foreach(f ${sources})
  get_filename_component(stem ${f} NAME_WE)
  string(MAKE_C_IDENTIFIER "${stem}" id)
  file(READ ${f} text)
  string(REPLACE "::MigrationSchema schemas[]" "::MigrationSchema schemas_${id}[]" text "${text}")
  string(REPLACE "::Message* const file_default_instances[]" "::Message* const file_default_instances_${id}[]" text "${text}")
  string(REPLACE "::MigrationSchema* schemas = nullptr;" "::MigrationSchema* schemas_${id} = nullptr;" text "${text}")
  string(REPLACE "::Message* const* file_default_instances = nullptr;" "::Message* const* file_default_instances_${id} = nullptr;" text "${text}")
  string(REPLACE "\n    schemas, file_default_instances," "\n    schemas_${id}, file_default_instances_${id}," text "${text}")
  file(WRITE ${f} "${text}")
endforeach()
