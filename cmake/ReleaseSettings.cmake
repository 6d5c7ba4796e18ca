# Addresses a released program may be built with. Plain http:// is accepted only to the local
# machine (a package pointed at a local service); the same rule holds for the run-time overrides
# (src/core/build_config.cpp).

# Sets ${out} to true when ${address} is https://, or http:// to a loopback host.
function(qarn_address_is_safe address out)
    string(TOLOWER "${address}" lower)
    set(safe FALSE)
    if(lower MATCHES "^https://[^/]")
        set(safe TRUE)
    elseif(lower MATCHES "^http://(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])(:[0-9]+)?(/|$)")
        set(safe TRUE)
    endif()
    set(${out} ${safe} PARENT_SCOPE)
endfunction()

function(qarn_check_release_settings)
    if(QARN_SPEEDTEST_BASE STREQUAL "")
        message(FATAL_ERROR "QARN_SPEEDTEST_BASE must be set for a package build "
                            "(-DQARN_SPEEDTEST_BASE=https://…); it does not fall back to the API base")
    endif()
    foreach(name QARN_API_BASE QARN_SPEEDTEST_BASE)
        qarn_address_is_safe("${${name}}" safe)
        if(NOT safe)
            message(FATAL_ERROR "${name} is \"${${name}}\": a package build talks to the service "
                                "over https:// only (http:// is accepted to loopback alone)")
        endif()
    endforeach()
endfunction()
