#!/usr/bin/python3
"""Quillmark as a screen reader meets it.

Starts the real program on the current X display with GTK's accessibility
bridge, on a private session bus and accessibility bus, and drives it
through AT-SPI: finds every control by role and name, chooses both roots
through the real folder chooser, reads the file list and its check marks,
toggles an entry from the keyboard, walks the Tab order and closes the
window.

Usage: accessibility_test.py PATH_TO_QUILLMARK [GTK_MAJOR_VERSION]
The GTK version the program is built on (2 unless given) decides how its
bridge is loaded: GTK+ 2 needs GTK_MODULES=gail:atk-bridge, GTK 3 loads its
own bridge when it finds the accessibility bus (and warns about gail).
Runs under Debian's own Python (/usr/bin/python3), where python3-pyatspi
lives. Exits 0 when every check passes.
"""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Gio, GLib
    import pyatspi  # connects to nothing until first asked
except (ImportError, ValueError) as missing:
    sys.exit("FAIL: no AT-SPI for this Python (%s); scripts/install-deps.sh installs "
             "python3-pyatspi" % missing)

TIMEOUT = 20.0  # seconds for any one thing to happen
POLL = 0.05

WEBSERVER_ROOT = "Webserver root"
WEBSITE_ROOT = "Website root"
FILE_LIST = "Select files to compile"
# The program reads file names as Latin-1 (G_FILENAME_ENCODING), as on a
# system with old file names; it shows this name as "café".
ODD_SITE_BYTES = b"caf\xe9"
ODD_SITE_SHOWN = "café"
SITE_FILES = {"a.php", "b.php", "lib/c.php"}


class Failure(Exception):
    pass


# The program under test: a wait ends at once when it is gone.
watched_program = None
# Where in the program's output the test typed into a folder chooser, as
# (first byte, end) pairs.
typing_spans = []


def try_for(condition, timeout=TIMEOUT):
    """Polls condition() until it returns something true and returns that,
    or None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = condition()
        except GLib.Error:
            # Something the condition read went away meanwhile (a dialog
            # closing): the next round asks again.
            result = None
        if result:
            return result
        if watched_program is not None and watched_program.poll() is not None:
            raise Failure("the program ended with status %d" % watched_program.returncode)
        if time.monotonic() > deadline:
            return None
        time.sleep(POLL)


def wait_for(what, condition, timeout=TIMEOUT):
    result = try_for(condition, timeout)
    if not result:
        raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
    return result


# --- processes ---------------------------------------------------------------

class Processes:
    """Everything this test starts, each in a process group of its own, so
    that ending the group also ends what the process started (the
    accessibility bus and its registry)."""

    def __init__(self):
        self.started = []

    def start(self, argv, env, **options):
        process = subprocess.Popen(argv, env=env, start_new_session=True,
                                   stdin=subprocess.DEVNULL, **options)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(process.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    process.wait(5)
                    break
                except subprocess.TimeoutExpired:
                    continue
            try:  # what the leader started may outlive it
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def private_environment(folder):
    """HOME and XDG folders of our own: the folder chooser keeps its settings
    and recently used folders there, and the accessibility bus puts its
    socket in the runtime folder, so parallel runs never meet."""
    env = dict(os.environ)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE",
                 "GTK_MODULES", "SESSION_MANAGER"):
        env.pop(name, None)
    for name, relative in (("HOME", "home"),
                           ("XDG_CONFIG_HOME", "home/.config"),
                           ("XDG_DATA_HOME", "home/.local/share"),
                           ("XDG_CACHE_HOME", "home/.cache"),
                           ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(folder, relative)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    return env


def start_buses(processes, env, log):
    """A session bus, then the accessibility bus launched from it. Adds both
    addresses to `env`."""
    bus = processes.start(["dbus-daemon", "--session", "--nofork", "--print-address"],
                          env, stdout=subprocess.PIPE, stderr=log)
    ready, _, _ = select.select([bus.stdout], [], [], TIMEOUT)
    session_address = bus.stdout.readline().decode().strip() if ready else ""
    if not session_address:
        raise Failure("dbus-daemon printed no address")
    env["DBUS_SESSION_BUS_ADDRESS"] = session_address
    processes.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env,
                    stdout=log, stderr=log)

    session = Gio.DBusConnection.new_for_address_sync(
        session_address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def a11y_address():
        reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                  "GetAddress", None, GLib.VariantType("(s)"),
                                  Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]

    env["AT_SPI_BUS_ADDRESS"] = wait_for("the accessibility bus", a11y_address)
    session.close_sync(None)


def make_web_root(folder):
    web_root = os.path.join(folder, "htdocs")
    site = os.path.join(web_root, "site")
    os.makedirs(os.path.join(site, "lib"))
    for name in SITE_FILES:
        with open(os.path.join(site, name), "w") as php:
            php.write("<?php echo 'hello';\n")
    # A site whose name is not UTF-8 ("café" in Latin-1), with a plain file
    # in the way of its output folder, so that "Compile" reports an error
    # naming it.
    odd_site = os.path.join(os.fsencode(web_root), ODD_SITE_BYTES)
    os.makedirs(odd_site)
    with open(os.path.join(odd_site, b"index.php"), "w") as php:
        php.write("<?php echo 'hello';\n")
    with open(odd_site + b"Compiled", "w") as in_the_way:
        in_the_way.write("not a folder\n")
    return web_root, site


# --- X -------------------------------------------------------------------------

class XDisplay:
    """A connection to the X server, held for the whole test. The server
    resets itself whenever its last client leaves and refuses connections
    while it does so; on a display shared with tests that come and go, the
    program or the accessibility registry could then fail to start. While
    this connection stays, the server does not reset.

    Keys and the close request go through it to one window by id, so that
    they never land in another test's window, whoever has the keyboard focus
    at that moment (xdotool would use XTEST when the window has the focus,
    and a focus change just before would hand the key to another window)."""

    def __init__(self):
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                   ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.handle = wait_for("a connection to the X display %s" % os.environ["DISPLAY"],
                               lambda: x11.XOpenDisplay(None))

    def close(self):
        self.x11.XCloseDisplay(self.handle)

    def send_key(self, window, key_name, shift=False):
        """Presses and releases one key, "Tab" or "slash", with Shift held
        when asked."""

        class KeyEvent(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                        ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong),
                        ("x", ctypes.c_int), ("y", ctypes.c_int),
                        ("x_root", ctypes.c_int), ("y_root", ctypes.c_int),
                        ("state", ctypes.c_uint), ("keycode", ctypes.c_uint),
                        ("same_screen", ctypes.c_int)]

        class Event(ctypes.Union):
            _fields_ = [("xkey", KeyEvent), ("pad", ctypes.c_long * 24)]

        keycode = self.x11.XKeysymToKeycode(self.handle,
                                            self.x11.XStringToKeysym(key_name.encode()))
        if not keycode:
            raise Failure("no key for %r on this display" % key_name)
        key_press, key_release = 2, 3
        key_press_mask, key_release_mask = 1 << 0, 1 << 1
        shift_mask = 1 << 0
        for event_type, mask in ((key_press, key_press_mask), (key_release, key_release_mask)):
            event = Event()
            event.xkey.type = event_type
            event.xkey.window = int(window)
            event.xkey.root = self.x11.XDefaultRootWindow(self.handle)
            event.xkey.keycode = keycode
            event.xkey.state = shift_mask if shift else 0
            event.xkey.same_screen = 1
            self.x11.XSendEvent(self.handle, int(window), 1, mask, ctypes.byref(event))
        self.x11.XFlush(self.handle)

    def request_close(self, window):
        """What the window manager sends when the close button is clicked."""

        class ClientMessageEvent(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessageEvent), ("pad", ctypes.c_long * 24)]

        client_message = 33
        event = Event()
        event.xclient.type = client_message
        event.xclient.window = int(window)
        event.xclient.message_type = self.x11.XInternAtom(self.handle, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = self.x11.XInternAtom(self.handle, b"WM_DELETE_WINDOW", 0)
        self.x11.XSendEvent(self.handle, int(window), 0, 0, ctypes.byref(event))
        self.x11.XFlush(self.handle)


def find_window(pid, title):
    """The id of a mapped window of process `pid` titled `title`, or None."""
    result = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                             "--name", "^%s$" % title], capture_output=True, text=True)
    ids = result.stdout.split()
    return ids[0] if ids else None


# --- the accessible tree ---------------------------------------------------------

def fresh(accessible):
    """The bridge reports changes as events, which a client that does not run
    a main loop sees late; dropping the cache makes the next read ask the
    program itself."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass
    accessible.clear_cache()
    return accessible


def has_state(accessible, state):
    return accessible.getState().contains(state)


def role_and_name(accessible):
    return "%s %r" % (accessible.getRoleName(), accessible.name)


def describe(accessible, depth=0, max_depth=12, max_children=40):
    """The tree below `accessible`, one line an object, for failure reports."""
    indent = "  " * depth
    try:
        states = sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates())
        lines = ["%s[%s] %r %s" % (indent, accessible.getRoleName(), accessible.name,
                                   " ".join(states))]
        if depth < max_depth:
            count = accessible.childCount
            for index in range(min(count, max_children)):
                child = accessible.getChildAtIndex(index)
                if child is not None:
                    lines += describe(child, depth + 1, max_depth, max_children)
            if count > max_children:
                lines.append("%s  ... %d more" % (indent, count - max_children))
        return lines
    except Exception as error:  # a dump must never hide the real failure
        return ["%s<%s>" % (indent, error)]


def find_all(root, condition):
    """Every object below `root` for which condition() holds, in tree order.
    A dialog lays itself out while the test reads it, so a child asked for
    can be gone (None) by the time it is read: it is passed over, where
    pyatspi's own search would fail on it."""
    matches = []
    pending = [root]
    while pending:
        accessible = pending.pop()
        if accessible is not root and condition(accessible):
            matches.append(accessible)
        children = [accessible.getChildAtIndex(index)
                    for index in range(accessible.childCount)]
        pending += reversed([child for child in children if child is not None])
    return matches


def find_one(root, role, name):
    matches = find_all(root, lambda a: a.getRole() == role and a.name == name)
    if len(matches) != 1:
        raise Failure("expected one %s named %r, found %d" %
                      (pyatspi.Role(role).value_nick, name, len(matches)))
    return matches[0]


def do_action(accessible, action_name):
    action = accessible.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if action_name not in names:
        raise Failure("%s has no %r action, only %s" %
                      (role_and_name(accessible), action_name, names))
    if not action.doAction(names.index(action_name)):
        raise Failure("the %r action of %s failed" % (action_name, role_and_name(accessible)))


def text_of(accessible):
    return fresh(accessible).queryText().getText(0, -1)


class Quillmark:
    """The main window's controls, found as a screen reader finds them."""

    def __init__(self, application, pid, display, gtk_version, log_path):
        self.gtk_version = gtk_version
        self.log_path = log_path
        self.app = application
        self.pid = pid
        self.display = display
        self.frame = find_one(application, pyatspi.ROLE_FRAME, "Quillmark")
        self.window = wait_for("the main X window", lambda: find_window(pid, "Quillmark"))
        button, text = pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TEXT
        self.file_list = find_one(self.frame, pyatspi.ROLE_TABLE, FILE_LIST)
        self.webserver_button = find_one(self.frame, button, WEBSERVER_ROOT)
        self.website_button = find_one(self.frame, button, WEBSITE_ROOT)
        self.webserver_edit = find_one(self.frame, text, WEBSERVER_ROOT)
        self.website_edit = find_one(self.frame, text, WEBSITE_ROOT)
        self.compile_button = find_one(self.frame, button, "Compile")
        self.about_button = find_one(self.frame, button, "About")
        self.tab_order = [self.file_list, self.webserver_button, self.website_button,
                          self.webserver_edit, self.website_edit, self.compile_button,
                          self.about_button]

    def rows(self):
        """(file name, checked) for each entry, as a screen reader reads
        them: the toggle cell says "checked", the text cell names the file."""
        table = fresh(self.file_list).queryTable()
        return [(table.getAccessibleAt(row, 1).name,
                 has_state(table.getAccessibleAt(row, 0), pyatspi.STATE_CHECKED))
                for row in range(table.nRows)]

    def selected_rows(self):
        return list(fresh(self.file_list).queryTable().getSelectedRows())

    def focused_control(self):
        fresh(self.app)
        for control in self.tab_order:
            if has_state(control, pyatspi.STATE_FOCUSED):
                return control
        return None

    def make_active(self):
        """Gives the main window the keyboard focus back if another window on
        the display took it: the list moves its cursor, and a control shows
        as focused, only while the window has the focus."""
        if has_state(fresh(self.frame), pyatspi.STATE_ACTIVE):
            return
        subprocess.run(["xdotool", "windowfocus", self.window], check=False)
        wait_for("the main window to get the keyboard focus",
                 lambda: has_state(fresh(self.frame), pyatspi.STATE_ACTIVE))

    def press(self, key_name, shift=False):
        self.make_active()
        self.display.send_key(self.window, key_name, shift)

    def press_button(self, button):
        if self.gtk_version == "2":
            do_action(button, "click")
            return
        # GTK 3 runs a button's click action inside the accessibility call, so a
        # modal dialog it opens would hold the bus until closed: use the keyboard.
        check(button.queryComponent().grabFocus(), "%s refused the focus" % button.name)
        wait_for("%s to take the focus" % button.name,
                 lambda: self.focused_control() == button)
        self.press("space")

    def showing_dialog(self, title):
        for child in fresh(self.app):
            # GTK 3 gives its folder chooser the file chooser role.
            if (child is not None
                    and child.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FILE_CHOOSER)
                    and child.name == title and has_state(child, pyatspi.STATE_SHOWING)):
                return child
        return None

    def showing_report(self):
        for child in fresh(self.app):
            if (child is not None and child.getRole() == pyatspi.ROLE_ALERT
                    and has_state(child, pyatspi.STATE_SHOWING)):
                return child
        return None

    def choose_folder(self, button, path, edit):
        """Presses a root button and picks `path` in the real folder chooser
        by typing it into the chooser's location field."""
        self.press_button(button)
        chooser = wait_for("the Select Directory dialog",
                           lambda: self.showing_dialog("Select Directory"))
        chooser_window = wait_for("the chooser's X window",
                                  lambda: find_window(self.pid, "Select Directory"))

        def location_field():
            fields = find_all(
                fresh(chooser), lambda a: a.getRole() == pyatspi.ROLE_TEXT
                and has_state(a, pyatspi.STATE_EDITABLE)
                and has_state(a, pyatspi.STATE_SHOWING))
            return fields[0] if fields else None

        # The chooser opens on its folder buttons; typing "/" opens the
        # location field. A key that comes before the chooser is ready is
        # lost, hence the repeats.
        typing_began = os.path.getsize(self.log_path)
        field = location_field()
        deadline = time.monotonic() + TIMEOUT
        while field is None:
            if time.monotonic() > deadline:
                raise Failure("typing / did not open the chooser's location field")
            self.display.send_key(chooser_window, "slash")
            field = try_for(location_field, 2)
        field.queryEditableText().setTextContents(path)
        wait_for("the location field to read %s" % path, lambda: text_of(field) == path)
        typing_spans.append((typing_began, os.path.getsize(self.log_path)))
        # The chooser still fills its lists: a part read on the way may be gone.
        open_button = wait_for("the chooser's Open button",
                               lambda: find_one(chooser, pyatspi.ROLE_PUSH_BUTTON, "Open"))
        do_action(open_button, "click")
        wait_for("the chooser to close", lambda: not self.showing_dialog("Select Directory"))
        if not try_for(lambda: text_of(edit) == path):
            raise Failure("the %s edit shows %r, not the chosen %s" %
                          (edit.name, text_of(edit), path))

    def move_list_cursor_to(self, row):
        """Down and Up as a person presses them, until `row` alone is
        selected. The first Down may only select the row the cursor is on."""
        for _ in range(8):
            selected = self.selected_rows()
            if selected == [row]:
                return
            self.press("Down" if not selected or max(selected) < row else "Up")
            try_for(lambda: self.selected_rows() != selected, 3)
        raise Failure("could not select row %d from the keyboard; selected: %s" %
                      (row, self.selected_rows()))

    def tab_to(self, expected, backwards=False):
        before = self.focused_control()
        self.press("Tab", shift=backwards)

        def arrived():
            self.make_active()
            return self.focused_control() == expected
        if not try_for(arrived):
            found = self.focused_control()
            raise Failure("%s from %s went to %s, not to %s" % (
                "Shift+Tab" if backwards else "Tab",
                role_and_name(before) if before else "nothing we know",
                role_and_name(found) if found else "nothing we know",
                role_and_name(expected)))


# --- the test ----------------------------------------------------------------------

# Faults of the toolkit's own folder chooser while a path is typed into it:
# a bare GtkFileChooserDialog, typed into quickly, prints them too, with no
# code of ours in the process. Its location field completes a prefix before
# its list of folders is there (gtk_entry_completion_insert_prefix with no
# model, both toolkits), and GTK 3 passes keys to a widget of the chooser
# that it has not realized yet (gtk_window_propagate_key_event). Excused
# only while the test types into the chooser, and only these two.
FOLDER_CHOOSER_FAULTS = (
    "gtk_tree_model_get_iter_first: assertion 'GTK_IS_TREE_MODEL (tree_model)' failed",
    "gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT (widget, event)' failed",
)


def toolkit_complaints(output, typing_spans=()):
    """The lines of the program's output (bytes) in which a library reports
    a critical or a warning ("Gtk-CRITICAL **: ...", "Gdk-WARNING **: ..."):
    a misuse of the toolkit that it survived this time. The folder chooser's
    own faults are left out within the spans of the output written while the
    test typed into a chooser."""
    complaints = []
    offset = 0
    for line in output.split(b"\n"):
        text = line.decode(errors="replace")
        start, offset = offset, offset + len(line) + 1
        if "-CRITICAL **" not in text and "-WARNING **" not in text:
            continue
        if (any(fault in text for fault in FOLDER_CHOOSER_FAULTS)
                and any(begin <= start < end for begin, end in typing_spans)):
            continue
        complaints.append(text)
    return complaints

def check(condition, message):
    if not condition:
        raise Failure(message)


def read_over_the_buses_of(env):
    """Lets this process read the program's tree over the buses that the
    program under `env` talks over."""
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                 "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
        os.environ[name] = env[name]


def check_program_ended_cleanly(program, log_path, typing_spans=()):
    """The program, whose main window was closed, ends with status 0 and
    without a complaint from the toolkit in its output."""
    try:
        status = program.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failure("the program still runs %.0f s after its window was closed" % TIMEOUT)
    check(status == 0, "closing the window ended the program with status %d" % status)
    with open(log_path, "rb") as log:
        complaints = toolkit_complaints(log.read(), typing_spans)
    check(not complaints, "the toolkit complained about the program:\n" + "\n".join(complaints))


def find_application(pid):
    """The program on the accessibility desktop, once its main window shows."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "quillmark" and app.get_process_id() == pid:
            frames = [child for child in fresh(app) if child is not None
                      and child.getRole() == pyatspi.ROLE_FRAME and child.name == "Quillmark"]
            if frames and has_state(frames[0], pyatspi.STATE_SHOWING):
                return app
    return None


def run_checks(pid, display, web_root, site, gtk_version, program_log):
    app = wait_for("the application 'quillmark' with a showing 'Quillmark' frame",
                   lambda: find_application(pid))
    try:
        quillmark = Quillmark(app, pid, display, gtk_version, program_log)
        for edit in (quillmark.webserver_edit, quillmark.website_edit):
            check(not has_state(edit, pyatspi.STATE_EDITABLE),
                  "the %s edit is editable; it is set through its button only" % edit.name)

        # From the focus the program starts with, the first Tab goes on in the
        # documented order, and Shift+Tab comes back.
        quillmark.make_active()
        wait_for("the focus on %s at start" % WEBSERVER_ROOT,
                 lambda: quillmark.focused_control() == quillmark.webserver_button)
        quillmark.tab_to(quillmark.website_button)
        quillmark.tab_to(quillmark.webserver_button, backwards=True)

        quillmark.choose_folder(quillmark.webserver_button, web_root, quillmark.webserver_edit)
        quillmark.choose_folder(quillmark.website_button, site, quillmark.website_edit)

        # Every file of the site is listed and checked.
        if not try_for(lambda: len(quillmark.rows()) == len(SITE_FILES)):
            raise Failure("the list shows %s, not the site's files %s" %
                          (quillmark.rows(), sorted(SITE_FILES)))
        rows = quillmark.rows()
        check({name for name, _ in rows} == SITE_FILES, "the list shows %s" % rows)
        check(all(checked for _, checked in rows), "not every entry is checked: %s" % rows)

        # Space toggles the entry under the cursor, and only that one.
        check(quillmark.file_list.queryComponent().grabFocus(), "the list refused the focus")
        wait_for("the list to take the focus",
                 lambda: quillmark.focused_control() == quillmark.file_list)
        quillmark.move_list_cursor_to(1)
        quillmark.press("space")
        expected = [(name, index != 1) for index, (name, _) in enumerate(rows)]
        if not try_for(lambda: quillmark.rows() == expected):
            raise Failure("after Space on the second entry the list reads %s, expected %s" %
                          (quillmark.rows(), expected))

        # Tab goes round the controls in the documented order, back to the list.
        for control in quillmark.tab_order[1:] + quillmark.tab_order[:1]:
            quillmark.tab_to(control)

        # An error naming a file whose name is not UTF-8: the report reads the
        # name as the edit shows it, and OK returns to the program.
        odd_site = os.path.join(web_root, ODD_SITE_SHOWN)
        quillmark.choose_folder(quillmark.website_button, odd_site, quillmark.website_edit)
        # The refill reaches the accessible table: the other site's one file,
        # checked, where three rows were.
        if not try_for(lambda: quillmark.rows() == [("index.php", True)]):
            raise Failure("after choosing another site the list reads %s" % (quillmark.rows(),))
        quillmark.press_button(quillmark.compile_button)
        report = wait_for("the error report", quillmark.showing_report)
        named = '"%sCompiled"' % odd_site

        def report_texts():
            return [label.name for label in find_all(
                fresh(report), lambda a: a.getRole() == pyatspi.ROLE_LABEL)]
        # The report's labels get their texts as it is laid out.
        if not try_for(lambda: any(text.startswith("Cannot create folder " + named)
                                   for text in report_texts())):
            raise Failure("the error report reads %r, not the folder %s" %
                          (report_texts(), named))
        do_action(find_one(report, pyatspi.ROLE_PUSH_BUTTON, "OK"), "click")
        wait_for("the error report to close", lambda: not quillmark.showing_report())
        check(has_state(fresh(quillmark.frame), pyatspi.STATE_SHOWING),
              "the main window is gone after the error report")

        display.request_close(quillmark.window)
    except Exception:
        print("The program's accessible tree:", file=sys.stderr)
        print("\n".join(describe(fresh(app))), file=sys.stderr)
        raise


def main(argv):
    global watched_program
    if len(argv) not in (2, 3) or argv[2:] not in ([], ["2"], ["3"]):
        print("usage: %s PATH_TO_QUILLMARK [2|3]" % argv[0], file=sys.stderr)
        return 2
    program = os.path.abspath(argv[1])
    gtk_version = argv[2] if len(argv) == 3 else "2"
    if not os.environ.get("DISPLAY"):
        print("FAIL: no X display (run under xvfb-run)", file=sys.stderr)
        return 1

    folder = tempfile.mkdtemp(prefix="quillmark-a11y-")
    bus_log = os.path.join(folder, "buses.log")
    program_log = os.path.join(folder, "quillmark.log")
    processes = Processes()
    display = None
    passed = False
    started = time.monotonic()
    try:
        display = XDisplay()
        env = private_environment(folder)
        web_root, site = make_web_root(folder)
        with open(bus_log, "wb") as log:
            start_buses(processes, env, log)
        read_over_the_buses_of(env)

        with open(program_log, "wb") as log:
            program_env = dict(env, G_FILENAME_ENCODING="ISO-8859-1")
            if gtk_version == "2":
                program_env["GTK_MODULES"] = "gail:atk-bridge"
            else:
                # GTK 3 reads the keyboard through XInput 2, which ignores keys
                # sent to a window; with core events it takes them as GTK+ 2 does.
                program_env["GDK_CORE_DEVICE_EVENTS"] = "1"
            quillmark = processes.start([program], program_env, stdout=log, stderr=log)
        watched_program = quillmark
        run_checks(quillmark.pid, display, web_root, site, gtk_version, program_log)
        watched_program = None
        check_program_ended_cleanly(quillmark, program_log, typing_spans)
        passed = True
        print("PASS: accessibility (%.1f s)" % (time.monotonic() - started))
        return 0
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    finally:
        processes.stop_all()
        if display is not None:
            display.close()
        if not passed:
            for title, path in (("The program's output", program_log),
                                ("The buses' output", bus_log)):
                if os.path.exists(path):
                    with open(path, errors="replace") as log:
                        print("%s:\n%s" % (title, log.read()), file=sys.stderr)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
