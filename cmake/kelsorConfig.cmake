# find_package(kelsor CONFIG): the target kelsor::kelsor, the static library
# with its header; it links the threads library.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/kelsorTargets.cmake)
