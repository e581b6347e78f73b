# The program's build time, stamped by its link step (PRE_LINK): writes a
# source file defining brask::cmd::kBuilt as the current local time and
# compiles it to STAMP_OBJECT, which the link that follows takes in. A build
# that links nothing new leaves the stamp, and the program, as they are.
#
#   cmake -DCXX=<compiler> -DSTAMP_OBJECT=<object file> -P build_stamp.cmake
string(TIMESTAMP built "%Y-%m-%d %H:%M:%S")
get_filename_component(dir "${STAMP_OBJECT}" DIRECTORY)
set(source "${dir}/build_stamp.cc")
file(WRITE "${source}"
  "namespace brask::cmd {\nextern const char kBuilt[] = \"${built}\";\n}  // namespace brask::cmd\n")
execute_process(COMMAND "${CXX}" -c "${source}" -o "${STAMP_OBJECT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "build stamp: compiling ${source} failed")
endif()
