# The sources of each of our own libraries compile in batches (one translation unit per up to
# KZ_LIB_UNITY_BATCH files), as the test binaries' do: the standard library, fmt and the JSON
# headers are parsed, and their templates instantiated and optimised, once per batch instead of
# once per file. Names at file scope (anonymous namespaces and `static` included) must therefore be
# unique across the sources of one library, and a .cpp must not leave a macro defined behind it.
# A source that cannot share a batch says so with SKIP_UNITY_BUILD_INCLUSION and a comment.
# Third-party code (sqlite3mc) and C sources keep compiling on their own.
option(KZ_LIB_UNITY "Compile the sources of each of our libraries in batches" ON)
set(KZ_LIB_UNITY_BATCH 8 CACHE STRING "Sources per batch when KZ_LIB_UNITY is on")

# Walks the folders under libs/ and src/ and turns batching on for every library target there
# (test binaries set their own batching in kz_add_test; executables have one source each).
function(kz_batch_library_sources)
  get_property(dirs DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTY SUBDIRECTORIES)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
    if(NOT rel MATCHES "^(libs|src)(/|$)")
      continue()
    endif()
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|MODULE_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(srcs ${t} SOURCES)
      if(NOT srcs OR srcs MATCHES "\\.c(;|$)")
        continue()
      endif()
      set_target_properties(${t} PROPERTIES UNITY_BUILD ${KZ_LIB_UNITY}
                                            UNITY_BUILD_BATCH_SIZE ${KZ_LIB_UNITY_BATCH})
      # In a batch every source but the first is an included file, and g++ then takes a class
      # defined in a .cpp (a pimpl's Impl) whose member type is in an anonymous namespace for one
      # defined in a header: the warning is meant for headers and says nothing here.
      if(KZ_LIB_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
      endif()
    endforeach()
  endwhile()
endfunction()
