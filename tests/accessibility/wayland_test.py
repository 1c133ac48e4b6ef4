#!/usr/bin/python3
"""The GTK 3 program as a Wayland client.

Starts Debian's Weston compositor on a socket of its own in a private
runtime folder (0700), starts the real program on it with
GDK_BACKEND=wayland and no X display, and checks that the main window maps
at its designed size and that one "Compile" runs end to end, driven
through the accessibility bus as a screen reader drives it: both roots
chosen in the real folder chooser, the output folder made, the script
written and the stand-in browser started on its address.

Weston shows its output in a window on an X display of the test's own:
its headless backend has no seat, and without a keyboard no button that
opens a modal dialog can be pressed (GTK 3 runs an accessible click inside
the bus call, so a modal dialog opened by it holds the bus until it
closes). Keys go to that display through XTEST and reach the program only
through Weston's Wayland seat.

Usage: wayland_test.py PATH_TO_QUILLMARK
Exits 0 when every check passes.
"""

import os
import select
import shutil
import signal
import socket as socket_module
import subprocess
import sys
import tempfile
import time

import accessibility_test as shared
from accessibility_test import Failure, check, do_action, find_all, find_one, fresh, \
    has_state, text_of, try_for, wait_for
import pyatspi

DESIGNED_SIZE = (674, 443)
SOCKET = "quillmark-test"
SITE_FILES = {"a.php", "b.php", "lib/c.php"}


def start_display(processes, log):
    """A private X display for Weston's window, so that the keys we send
    through XTEST meet no other test's windows. Returns its name."""
    read_end, write_end = os.pipe()
    processes.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp"], dict(os.environ), stdout=log, stderr=log,
                    pass_fds=(write_end,))
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + shared.TIMEOUT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 1)
        chunk = os.read(read_end, 16) if ready else b""
        if ready and not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        raise Failure("Xvfb named no display")
    return ":" + number.decode().strip()


def start_weston(processes, env, display, log):
    """Weston on its own socket in the private runtime folder."""
    weston_env = dict(env, DISPLAY=display)
    weston_env.pop("WAYLAND_DISPLAY", None)
    processes.start(["weston", "--backend=x11-backend.so", "--use-pixman", "--no-config",
                     "--width=1280", "--height=1024", "--idle-time=0", "--socket=" + SOCKET],
                    weston_env, stdout=log, stderr=log)
    socket = os.path.join(env["XDG_RUNTIME_DIR"], SOCKET)
    wait_for("Weston's socket %s" % socket, lambda: os.path.exists(socket))
    return socket


def stand_in_browser(folder):
    """A "firefox" first on PATH that records its arguments and ends."""
    bin_folder = os.path.join(folder, "bin")
    os.makedirs(bin_folder)
    record = os.path.join(folder, "browser-arguments")
    script = os.path.join(bin_folder, "firefox")
    with open(script, "w") as out:
        out.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s.new' && mv '%s.new' '%s'\n" %
                  (record, record, record))
    os.chmod(script, 0o755)
    return bin_folder, record


def start_web_server(processes, web_root, log):
    """PHP's own web server on the web root: "Compile" asks which user the
    running web server works as before it makes anything."""
    with socket_module.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    processes.start(["php", "-S", "127.0.0.1:%d" % port, "-t", web_root], dict(os.environ),
                    stdout=log, stderr=log)


def make_web_root(folder):
    web_root = os.path.join(folder, "htdocs")
    site = os.path.join(web_root, "site")
    os.makedirs(os.path.join(site, "lib"))
    for name in SITE_FILES:
        with open(os.path.join(site, name), "w") as php:
            php.write("<?php echo 'hello';\n")
    with open(os.path.join(site, "style.css"), "w") as css:
        css.write("body {}\n")
    return web_root, site


class Program:
    def __init__(self, app, display):
        self.app = app
        self.display = display
        self.frame = find_one(app, pyatspi.ROLE_FRAME, "Quillmark")
        button, text = pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TEXT
        self.webserver_button = find_one(self.frame, button, "Webserver root")
        self.website_button = find_one(self.frame, button, "Website root")
        self.webserver_edit = find_one(self.frame, text, "Webserver root")
        self.website_edit = find_one(self.frame, text, "Website root")
        self.compile_button = find_one(self.frame, button, "Compile")
        self.file_list = find_one(self.frame, pyatspi.ROLE_TABLE, "Select files to compile")

    def key(self, name, how="key"):
        """One key through the X display that Weston reads its seat from:
        pressed and released ("key"), or only one of them ("keydown",
        "keyup")."""
        result = subprocess.run(["xdotool", "mousemove", "640", "512", how, name],
                                env=dict(os.environ, DISPLAY=self.display),
                                capture_output=True, text=True)
        check(result.returncode == 0, "xdotool key %s: %s" % (name, result.stderr))

    def press_button(self, button):
        # Space on the focused button, as a keyboard user presses it.
        check(button.queryComponent().grabFocus(), "%s refused the focus" % button.name)
        wait_for("%s to take the focus" % button.name,
                 lambda: has_state(fresh(button), pyatspi.STATE_FOCUSED))
        self.key("space")

    def showing_chooser(self):
        for child in fresh(self.app):
            if (child is not None and child.name == "Select Directory"
                    and has_state(child, pyatspi.STATE_SHOWING)):
                return child
        return None

    def choose_folder(self, button, path, edit):
        self.press_button(button)
        chooser = wait_for("the Select Directory dialog", self.showing_chooser)
        # A key given before the dialog has the keyboard would go to a field
        # that is not there yet.
        wait_for("the Select Directory dialog to get the keyboard",
                 lambda: has_state(fresh(chooser), pyatspi.STATE_ACTIVE))

        def location_field():
            fields = find_all(
                fresh(chooser), lambda a: a.getRole() == pyatspi.ROLE_TEXT
                and has_state(a, pyatspi.STATE_EDITABLE)
                and has_state(a, pyatspi.STATE_SHOWING))
            return fields[0] if fields else None

        # Typed into the folder list, as after a click into it, "/" opens the
        # chooser's location field. The key is let go only once the field
        # shows: GTK hands the release to the field it has just made and
        # complains that it is not realized yet.
        def folder_list():
            tables = find_all(
                fresh(chooser), lambda a: a.getRole() == pyatspi.ROLE_TABLE
                and a.name == "Files" and has_state(a, pyatspi.STATE_SHOWING))
            return tables[0] if tables else None

        folders = wait_for("the chooser's folder list", folder_list)
        check(folders.queryComponent().grabFocus(), "the folder list refused the focus")
        wait_for("the folder list to take the focus",
                 lambda: has_state(fresh(folders), pyatspi.STATE_FOCUSED))
        field = None
        deadline = time.monotonic() + shared.TIMEOUT
        while field is None:
            if time.monotonic() > deadline:
                raise Failure("typing / did not open the chooser's location field")
            self.key("slash", "keydown")
            field = try_for(location_field, 2)
            self.key("slash", "keyup")
        field.queryEditableText().setTextContents(path)
        wait_for("the location field to read %s" % path, lambda: text_of(field) == path)
        do_action(find_one(chooser, pyatspi.ROLE_PUSH_BUTTON, "Open"), "click")
        wait_for("the chooser to close", lambda: not self.showing_chooser())
        if not try_for(lambda: text_of(edit) == path):
            raise Failure("the %s edit shows %r, not the chosen %s" %
                          (edit.name, text_of(edit), path))

    def content_size(self):
        """The size of what the window holds (the layout), without the
        title bar and shadow that GTK draws itself under Wayland."""
        extents = fresh(self.compile_button.parent).queryComponent().getExtents(
            pyatspi.WINDOW_COORDS)
        return extents.width, extents.height

    def row_count(self):
        return fresh(self.file_list).queryTable().nRows


def files_below(folder):
    found = set()
    for base, folders, files in os.walk(folder):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(base, name), folder))
    return found


def run_checks(pid, display, web_root, site, browser_record):
    app = wait_for("the application 'quillmark' with a showing 'Quillmark' frame",
                   lambda: shared.find_application(pid))
    try:
        program = Program(app, display)
        check(program.content_size() == DESIGNED_SIZE,
              "the main window holds %d x %d, not the designed %d x %d" %
              (program.content_size() + DESIGNED_SIZE))

        program.choose_folder(program.webserver_button, web_root, program.webserver_edit)
        program.choose_folder(program.website_button, site, program.website_edit)
        wait_for("the site's %d PHP files in the list" % len(SITE_FILES),
                 lambda: program.row_count() == len(SITE_FILES))

        program.press_button(program.compile_button)
        output = site + "Compiled"
        wait_for("the browser to be started", lambda: os.path.exists(browser_record))
        with open(browser_record) as record:
            arguments = record.read().splitlines()
        expected = "http://localhost/siteCompiled/CompileScript.php"
        check(arguments == [expected], "the browser was started with %s, not %s" %
              (arguments, [expected]))
        # Every file was checked: the copy holds all but the PHP files, and
        # the script, which PHP reads without a syntax error.
        found = files_below(output)
        check(found == {"lib", "style.css", "CompileScript.php"},
              "the output folder holds %s" % sorted(found))
        lint = subprocess.run(["php", "-l", os.path.join(output, "CompileScript.php")],
                              capture_output=True, text=True)
        check(lint.returncode == 0, "php -l CompileScript.php: %s" % lint.stdout + lint.stderr)

        # The close button of the title bar GTK draws under Wayland.
        do_action(find_one(program.frame, pyatspi.ROLE_PUSH_BUTTON, "Close"), "click")
    except Exception:
        print("The program's accessible tree:", file=sys.stderr)
        print("\n".join(shared.describe(fresh(app))), file=sys.stderr)
        raise


def main(argv):
    if len(argv) != 2:
        print("usage: %s PATH_TO_QUILLMARK" % argv[0], file=sys.stderr)
        return 2
    program_path = os.path.abspath(argv[1])
    folder = tempfile.mkdtemp(prefix="quillmark-wayland-")
    logs = {name: os.path.join(folder, name + ".log")
            for name in ("compositor", "buses", "web server", "program")}
    processes = shared.Processes()
    passed = False
    started = time.monotonic()
    try:
        env = shared.private_environment(folder)  # the runtime folder is 0700
        env.pop("DISPLAY", None)
        web_root, site = make_web_root(folder)
        bin_folder, browser_record = stand_in_browser(folder)
        with open(logs["compositor"], "wb") as log:
            display = start_display(processes, log)
            socket = start_weston(processes, env, display, log)
        with open(logs["buses"], "wb") as log:
            shared.start_buses(processes, env, log)
        with open(logs["web server"], "wb") as log:
            start_web_server(processes, web_root, log)
        shared.read_over_the_buses_of(env)

        program_env = dict(env, GDK_BACKEND="wayland", WAYLAND_DISPLAY=SOCKET,
                           PATH=bin_folder + os.pathsep + env.get("PATH", "/usr/bin:/bin"))
        with open(logs["program"], "wb") as log:
            quillmark = processes.start([program_path], program_env, stdout=log, stderr=log)
        shared.watched_program = quillmark
        check(os.path.exists(socket), "Weston's socket is gone")
        run_checks(quillmark.pid, display, web_root, site, browser_record)
        shared.watched_program = None
        shared.check_program_ended_cleanly(quillmark, logs["program"])
        passed = True
        print("PASS: wayland (%.1f s)" % (time.monotonic() - started))
        return 0
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    finally:
        processes.stop_all()
        if not passed:
            for name, path in logs.items():
                if os.path.exists(path):
                    with open(path, errors="replace") as log:
                        print("The %s's output:\n%s" % (name, log.read()), file=sys.stderr)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main(sys.argv))
