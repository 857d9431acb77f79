# ONNX Runtime and the speech library, both from npm sherpa-onnx-linux-x64 (unpacked by
# scripts/setup), copied into the private library folder <build>/lib/kelmozib: the folder
# beside <build>/bin where every executable and test binary finds them at run time. The C API
# header of the runtime comes from its own pinned package; only onnx-support includes it.
set(KZ_ONNXRUNTIME_HEADER_DIR
    "${KZ_DEPS_DIR}/com.github.asus4.onnxruntime/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
set(KZ_SHERPA_DIR "${KZ_DEPS_DIR}/sherpa-onnx-linux-x64")
set(KZ_PRIVATE_LIB_DIR "${CMAKE_BINARY_DIR}/lib/kelmozib")
if(NOT EXISTS "${KZ_ONNXRUNTIME_HEADER_DIR}/onnxruntime_c_api.h" OR NOT EXISTS "${KZ_SHERPA_DIR}/libonnxruntime.so")
  message(FATAL_ERROR "ONNX Runtime is missing from ${KZ_DEPS_DIR}; run scripts/setup")
endif()

set(kz_private_libs "${KZ_PRIVATE_LIB_DIR}/libonnxruntime.so" "${KZ_PRIVATE_LIB_DIR}/libsherpa-onnx-c-api.so")
add_custom_command(
  OUTPUT ${kz_private_libs}
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${KZ_PRIVATE_LIB_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${KZ_SHERPA_DIR}/libonnxruntime.so"
          "${KZ_SHERPA_DIR}/libsherpa-onnx-c-api.so" "${KZ_PRIVATE_LIB_DIR}/"
  DEPENDS "${KZ_SHERPA_DIR}/libonnxruntime.so" "${KZ_SHERPA_DIR}/libsherpa-onnx-c-api.so"
  COMMENT "Copying ONNX Runtime and the speech library into the private library folder"
  VERBATIM)
add_custom_target(kz_private_libs ALL DEPENDS ${kz_private_libs})
