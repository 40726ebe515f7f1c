# Sourced by the Windows scripts: how wine runs the Windows build here.
#
# wine_use_prefix <folder> sets up wine to run in <folder>/prefix, with HOME at <folder>/home
# so that wine links none of the prefix's folders to the real home, and creates the prefix on
# first use. The user folders wine links to HOME (Desktop, Documents, ...) are made real
# folders inside the prefix, as on Windows.
#
# wine_pass_qt_environment hands the QT_* variables over to Windows programs: wine keeps
# them from Windows programs but passes WINEQT_X on as QT_X.

WINE_LOADER_PATH=/usr/lib/wine/wine64

wine_use_prefix() {
    local folder="$1"
    mkdir -p "$folder/home"
    export WINEPREFIX="$folder/prefix" HOME="$folder/home" WINELOADER="$WINE_LOADER_PATH"
    export WINEARCH=win64
    # No prompts to install .NET or the HTML engine; messages only when asked for.
    export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
    export WINEDEBUG="${WINEDEBUG:--all}"
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_DESKTOP_DIR XDG_DOCUMENTS_DIR DISPLAY_FALLBACK
    [ -e "$WINEPREFIX/.ready" ] && return 0
    (
        flock 9
        [ -e "$WINEPREFIX/.ready" ] && exit 0
        "$WINELOADER" wineboot --init >/dev/null 2>&1
        wineserver -w
        local user_folder link
        for user_folder in "$WINEPREFIX"/drive_c/users/*/; do
            for link in "$user_folder"*; do
                if [ -L "$link" ]; then
                    rm "$link"
                    mkdir "$link"
                fi
            done
        done
        touch "$WINEPREFIX/.ready"
    ) 9>"$folder/.prefix.lock"
}

# wine_windows_path <unix path>: the same place as wine's Z: drive sees it.
wine_windows_path() {
    local path="$1"
    path="${path//\//\\}"
    printf 'Z:%s\n' "$path"
}

# wine_dll_path <dir>[:<dir>...]: makes Windows programs find DLLs in these folders.
wine_dll_path() {
    local dirs dir joined=""
    IFS=: read -r -a dirs <<<"$1"
    for dir in "${dirs[@]}"; do
        [ -n "$dir" ] || continue
        joined="${joined:+$joined;}$(wine_windows_path "$dir")"
    done
    export WINEPATH="$joined"
}

wine_pass_qt_environment() {
    local name
    for name in $(compgen -e); do
        case "$name" in
            QT_*) export "WINE$name=${!name}" ;;
        esac
    done
}
