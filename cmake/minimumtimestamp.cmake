# The oldest signing time of a package that a fresh installation accepts, TOLVA_MIN_TIMESTAMP:
# with a key, an installation that records no time yet refuses every package signed before it,
# so that an old signed release cannot be slipped under a new player. Sets TOLVA_MIN_TIMESTAMP_C.
#
# It must never move: a build configured again that took a later time would refuse, on a fresh
# installation, every release the build before it accepted. Left empty, it is the time this
# build folder was first configured (SOURCE_DATE_EPOCH, when set, for a reproducible build),
# kept in the cache from then on. A floor that rises from one configure to the next, because it
# was given again, is warned about. With a key (TOLVA_PUBLIC_KEY_C or TOLVA_ROOT_KEYS_C set
# before this is included) the floor is printed.

set(TOLVA_MIN_TIMESTAMP ""
    CACHE STRING "Oldest package signing time (seconds since 1970, UTC) accepted while none is installed; empty: the time this build folder was first configured, kept")

if(TOLVA_MIN_TIMESTAMP STREQUAL "")
    if(NOT DEFINED CACHE{TOLVA_FIRST_CONFIGURE_TIME})
        if(DEFINED ENV{SOURCE_DATE_EPOCH})
            set(_tolva_first_time "$ENV{SOURCE_DATE_EPOCH}")
            if(NOT _tolva_first_time MATCHES "^[0-9]+$")
                message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds since 1970, not '${_tolva_first_time}'")
            endif()
        else()
            string(TIMESTAMP _tolva_first_time "%s" UTC)
        endif()
        set(TOLVA_FIRST_CONFIGURE_TIME "${_tolva_first_time}"
            CACHE INTERNAL "The time this build folder was first configured: the default TOLVA_MIN_TIMESTAMP")
    endif()
    set(TOLVA_MIN_TIMESTAMP_C "${TOLVA_FIRST_CONFIGURE_TIME}")
    set(_tolva_floor_origin "the time this build folder was first configured, kept")
elseif(TOLVA_MIN_TIMESTAMP MATCHES "^[0-9]+$" AND TOLVA_MIN_TIMESTAMP LESS 1000000000000)
    set(TOLVA_MIN_TIMESTAMP_C "${TOLVA_MIN_TIMESTAMP}")
    set(_tolva_floor_origin "TOLVA_MIN_TIMESTAMP")
else()
    message(FATAL_ERROR "TOLVA_MIN_TIMESTAMP must be a number of seconds since 1970, not '${TOLVA_MIN_TIMESTAMP}'")
endif()

# The date of a Unix time in UTC, for people: days to a civil date (proleptic Gregorian).
function(tolva_utc_date seconds out)
    math(EXPR z "${seconds} / 86400 + 719468")
    math(EXPR era "${z} / 146097")
    math(EXPR doe "${z} - ${era} * 146097")
    math(EXPR yoe "(${doe} - ${doe} / 1460 + ${doe} / 36524 - ${doe} / 146096) / 365")
    math(EXPR doy "${doe} - (365 * ${yoe} + ${yoe} / 4 - ${yoe} / 100)")
    math(EXPR mp "(5 * ${doy} + 2) / 153")
    math(EXPR day "${doy} - (153 * ${mp} + 2) / 5 + 1")
    if(mp LESS 10)
        math(EXPR month "${mp} + 3")
    else()
        math(EXPR month "${mp} - 9")
    endif()
    math(EXPR year "${yoe} + ${era} * 400")
    if(month LESS_EQUAL 2)
        math(EXPR year "${year} + 1")
    endif()
    math(EXPR time "${seconds} % 86400")
    math(EXPR hour "${time} / 3600")
    math(EXPR minute "${time} % 3600 / 60")
    foreach(part IN ITEMS month day hour minute)
        if(${part} LESS 10)
            set(${part} "0${${part}}")
        endif()
    endforeach()
    set(${out} "${year}-${month}-${day} ${hour}:${minute} UTC" PARENT_SCOPE)
endfunction()

if(DEFINED CACHE{TOLVA_MIN_TIMESTAMP_CONFIGURED}
   AND TOLVA_MIN_TIMESTAMP_C GREATER TOLVA_MIN_TIMESTAMP_CONFIGURED)
    message(WARNING "The oldest signing time a fresh installation accepts rose from "
        "${TOLVA_MIN_TIMESTAMP_CONFIGURED} to ${TOLVA_MIN_TIMESTAMP_C}: on a new machine this build "
        "refuses the releases signed between them, which the build before it installed. Keep "
        "TOLVA_MIN_TIMESTAMP at the signing time of the oldest release a new player may still "
        "take (see Publishing a game in README.md).")
endif()
set(TOLVA_MIN_TIMESTAMP_CONFIGURED "${TOLVA_MIN_TIMESTAMP_C}"
    CACHE INTERNAL "The floor of the last configure, to warn when it rises")

if(NOT "${TOLVA_PUBLIC_KEY_C}${TOLVA_ROOT_KEYS_C}" STREQUAL "")
    tolva_utc_date(${TOLVA_MIN_TIMESTAMP_C} _tolva_floor_date)
    message(STATUS "Oldest release a fresh installation accepts: signed from ${TOLVA_MIN_TIMESTAMP_C} "
        "(${_tolva_floor_date}) on, ${_tolva_floor_origin}")
endif()
