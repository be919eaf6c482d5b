# widl_compile(<target-prefix> <idl> ) -> header, _i.c, .tlb (and proxy sources with PROXY)
set(WINE_IDL_DIR /usr/include/wine/wine/windows)
set(WINE_TLB_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
find_program(WIDL x86_64-w64-mingw32-widl REQUIRED)

function(widl_compile name idl)
  cmake_parse_arguments(W "PROXY" "" "" ${ARGN})
  get_filename_component(idl_abs ${idl} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(outputs ${out}/${name}.h ${out}/${name}_i.c ${out}/${name}.tlb)
  set(args -m64 --win64 -I${WINE_IDL_DIR} -I${CMAKE_CURRENT_SOURCE_DIR} -L${WINE_TLB_DIR}
      -h -o ${out}/${name}.h -u -U ${out}/${name}_i.c -t -T ${out}/${name}.tlb)
  if(W_PROXY)
    list(APPEND outputs ${out}/${name}_p.c ${out}/dlldata.c)
    list(APPEND args -p -P ${out}/${name}_p.c --dlldata=${out}/dlldata.c)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${WIDL} ${args} ${idl_abs}
    DEPENDS ${idl_abs}
    COMMENT "widl ${idl}")
  set(${name}_IDL_OUTPUTS ${outputs} PARENT_SCOPE)
  set(${name}_IDL_DIR ${out} PARENT_SCOPE)
endfunction()
