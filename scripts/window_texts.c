/* Prints the texts of a program's windows as a user sees them: waits (up to 60 s) for a visible
 * top-level window whose title contains the first argument, presses its "Next" button (IDOK) as
 * many times as the second argument says, waits (up to 60 s) until one of those windows (a
 * message box is one of its own) shows a text containing the third argument, and then prints
 * the text of every control of every such window, one a line, in UTF-8. scripts/windows-check
 * runs it under Wine beside the installer and the uninstaller. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static const wchar_t* wanted_title;
static const wchar_t* awaited_text;
static HWND found;
static int text_seen;

static int matches(HWND window) {
    wchar_t title[256];
    return IsWindowVisible(window) && GetWindowTextW(window, title, 256) &&
           wcsstr(title, wanted_title);
}

static BOOL CALLBACK find_window(HWND window, LPARAM unused) {
    (void)unused;
    if (matches(window)) {
        found = window;
        return FALSE;
    }
    return TRUE;
}

static BOOL CALLBACK look_for_text(HWND control, LPARAM unused) {
    wchar_t text[1024];
    (void)unused;
    if (IsWindowVisible(control) && GetWindowTextW(control, text, 1024) > 0 &&
        wcsstr(text, awaited_text)) {
        text_seen = 1;
    }
    return TRUE;
}

static BOOL CALLBACK print_text(HWND control, LPARAM unused) {
    wchar_t text[1024];
    char utf8[4096];
    (void)unused;
    if (IsWindowVisible(control) && GetWindowTextW(control, text, 1024) > 0 &&
        WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL) > 0) {
        printf("%s\n", utf8);
    }
    return TRUE;
}

// Runs `each` (passed as the LPARAM) over the controls of every matching window.
static BOOL CALLBACK in_matching(HWND window, LPARAM each) {
    if (matches(window)) {
        EnumChildWindows(window, (WNDENUMPROC)each, 0);
    }
    return TRUE;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: window_texts <title part> <pages to go forward> <text awaited>\n");
        return 2;
    }
    wanted_title = argv[1];
    awaited_text = argv[3];
    for (int waited = 0; !found && waited < 600; ++waited) {
        EnumWindows(find_window, 0);
        Sleep(100);
    }
    if (!found) {
        fprintf(stderr, "no window\n");
        return 1;
    }
    for (int page = _wtoi(argv[2]); page > 0; --page) {
        SendMessageW(GetDlgItem(found, IDOK), BM_CLICK, 0, 0);
        Sleep(1500);
    }
    for (int waited = 0; !text_seen && waited < 600; ++waited) {
        EnumWindows(in_matching, (LPARAM)look_for_text);
        Sleep(100);
    }
    EnumWindows(in_matching, (LPARAM)print_text);
    return text_seen ? 0 : 1;
}
