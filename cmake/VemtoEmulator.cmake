# The emulator build: .cu sources compile as C++ with g++ against the CPU emulator, which stands in
# for the CUDA runtime, the driver, cuBLAS and cuSOLVER. The toolkit's headers provide the
# declarations; the emulator provides the definitions.
find_package(Boost REQUIRED COMPONENTS context)
find_package(Threads REQUIRED)
find_package(BLAS REQUIRED)
find_package(LAPACK REQUIRED)
# The C interface of LAPACK (Debian's liblapacke-dev) for the emulated eigensolver.
find_library(VEMTO_LAPACKE_LIBRARY NAMES lapacke REQUIRED)

set(VEMTO_WARNINGS -Wall -Wextra -Wno-unknown-pragmas)
add_compile_options(-ffp-contract=off "$<$<COMPILE_LANGUAGE:CXX>:${VEMTO_WARNINGS}>")
add_compile_definitions(VEMTO_EMULATOR=1 THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP)
if(VEMTO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(VEMTO_EMULATOR_ASAN=1)
endif()

set(VEMTO_EMULATOR_DIR ${CMAKE_CURRENT_SOURCE_DIR}/emulator)
file(GLOB_RECURSE VEMTO_EMULATOR_SOURCES CONFIGURE_DEPENDS
     ${VEMTO_EMULATOR_DIR}/runtime/*.cpp ${VEMTO_EMULATOR_DIR}/device/*.cpp
     ${VEMTO_EMULATOR_DIR}/blas/*.cpp ${VEMTO_EMULATOR_DIR}/solver/*.cpp)
add_library(cuda_emulator SHARED ${VEMTO_EMULATOR_SOURCES})
# The emulator's own headers serve the library and its tests; an installed package needs none of them.
target_include_directories(cuda_emulator PUBLIC $<BUILD_INTERFACE:${VEMTO_EMULATOR_DIR}/include>)
target_include_directories(cuda_emulator SYSTEM PUBLIC ${CUDAToolkit_INCLUDE_DIRS})
target_include_directories(cuda_emulator PRIVATE ${VEMTO_EMULATOR_DIR})
target_link_libraries(cuda_emulator PRIVATE Boost::context Threads::Threads ${VEMTO_LAPACKE_LIBRARY} ${LAPACK_LIBRARIES} ${BLAS_LIBRARIES} ${CMAKE_DL_LIBS})
install(TARGETS cuda_emulator EXPORT vemtoTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Sources with device code (.cu) compile as C++ with the emulator's device header in front.
function(vemto_device_code target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cu$")
      set(options "-xc++;-include;${VEMTO_EMULATOR_DIR}/include/cuda_emulator/device.h")
      # The units that run Thrust algorithms, under the sanitizers: Thrust's device references pick
      # their system by binding a reference to a null system pointer, on every element access of its
      # CPP system, which UBSan's null check reports, so those units go without that one check; and
      # unoptimised, Thrust's iterator layers make a sort of ten million pairs take many minutes, so
      # they are optimised (the sanitizers' checks stay in).
      if(VEMTO_SANITIZE AND source MATCHES "/src/interpolation/")
        list(APPEND options "-fno-sanitize=null" "-O2")
      endif()
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
        LANGUAGE CXX COMPILE_OPTIONS "${options}")
    endif()
  endforeach()
endfunction()

function(vemto_link_platform target)
  target_link_libraries(${target} PUBLIC cuda_emulator)
  # Kernels are named in the emulator's messages through the dynamic symbol table.
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()
