# -DZENDRA_SANITIZE=ON builds everything with AddressSanitizer and UndefinedBehaviorSanitizer.
option(ZENDRA_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)
if(ZENDRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -fno-sanitize=vptr)  # SOCI's library exports no type information for its statement classes
  add_link_options(-fsanitize=address,undefined)
endif()
