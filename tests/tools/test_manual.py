"""The manual page and the bash completion against the program's sources:
the page renders without warnings, and names every command word, flag,
configuration key and log message; the completion offers every command word
and each command's flags."""

import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from facility import needs  # noqa: E402
PAGE = os.path.join(REPO, "packaging", "varnholt-lve.8")
COMPLETION = os.path.join(REPO, "packaging", "varnholt-lve.bash-completion")


def read(*parts):
    with open(os.path.join(REPO, *parts)) as f:
        return f.read()


def command_words():
    """The words of the entry's command table."""
    table = re.search(r"kCommands\[\] = \{(.*?)\n\};", read("src", "cli", "entry.cc"), re.S).group(1)
    return sorted(set(re.findall(r'\{"(\w+)",', table)))


def flags_by_command():
    """{"run": {"config", "debug"}, ...} from the flag sets of the commands."""
    out = {}
    for path in glob.glob(os.path.join(REPO, "src", "cli", "*.cc")) + glob.glob(os.path.join(REPO, "src", "agent", "*.cc")):
        with open(path) as f:
            text = f.read()
        for name in re.findall(r'FlagSet \w+\("(\w+)"\)', text):
            out.setdefault(name, set()).update(re.findall(r'fs\.(?:String|Bool|Int)\("(\w+)"', text))
    return out


def config_keys():
    text = read("src", "config", "config.cc")
    keys = set()
    for block in re.findall(r"k(?:LVE)?Keys = \{(.*?)\};", text, re.S):
        keys.update(re.findall(r'"(\w+)"', block))
    return keys


def log_messages():
    msgs = set()
    for path in glob.glob(os.path.join(REPO, "src", "**", "*.cc"), recursive=True):
        with open(path) as f:
            msgs.update(re.findall(r'\blog_?\.(?:Info|Warn|Debug)\("([^"]+)"', f.read()))
    return msgs


def rendered():
    """The page as plain text on one long line per paragraph, unhyphenated."""
    r = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0", "-ww", PAGE],
                       capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    return r, " ".join(r.stdout.split())


@needs(None if shutil.which("groff") else "needs groff")
class ManualTest(unittest.TestCase):
    def test_renders_without_warnings(self):
        r, text = rendered()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertIn("VARNHOLT-LVE(8)", text)
        if shutil.which("man"):
            m = subprocess.run(["man", "--warnings", "-l", PAGE], capture_output=True, text=True,
                               env=dict(os.environ, MANPAGER="cat", MANWIDTH="80", LC_ALL="C.UTF-8"))
            self.assertEqual((m.returncode, m.stderr), (0, ""))
            self.assertIn("EXIT STATUS", m.stdout)

    def test_names_every_command_flag_key_and_log_message(self):
        _, text = rendered()
        missing = [w for w in command_words() if f"varnholt-lve {w}" not in text]
        for command, flags in flags_by_command().items():
            missing += [f"{command} -{f}" for f in flags if f"-{f}" not in text]
        missing += [k for k in config_keys() if k not in text]
        missing += [m for m in log_messages() if m not in text]
        for words in ("EXIT STATUS", "FILES", "/etc/varnholt/agent.json", "/run/varnholt/lve-status.json"):
            self.assertIn(words, text)
        self.assertEqual(missing, [], "not in the manual")
        self.assertGreater(len(log_messages()), 10)  # the search found the messages

    def test_the_rpm_installs_page_and_completion(self):
        rpm = read("packaging", "varnholt-lve.spec")
        self.assertIn("packaging/varnholt-lve.8 %{buildroot}%{_mandir}/man8/varnholt-lve.8", rpm)
        self.assertIn("%{_mandir}/man8/varnholt-lve.8*", rpm)
        self.assertIn("packaging/varnholt-lve.bash-completion "
                      "%{buildroot}%{_datadir}/bash-completion/completions/varnholt-lve", rpm)
        self.assertIn("%{_datadir}/bash-completion/completions/varnholt-lve\n", rpm)


def complete(line):
    """What the completion offers for the command line typed so far."""
    script = f"""source {COMPLETION}
read -ra COMP_WORDS <<<"$LINE"
[[ $LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))
_varnholt_lve
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=dict(os.environ, LINE=line))
    return set(r.stdout.split())


class CompletionTest(unittest.TestCase):
    def test_command_words(self):
        self.assertLessEqual(set(command_words()), complete("varnholt-lve "))
        self.assertEqual(complete("varnholt-lve sw"), {"sweep"})

    def test_each_commands_flags(self):
        flags = flags_by_command()
        self.assertIn("run", flags)
        for command, names in flags.items():
            offered = complete(f"varnholt-lve {command} -")
            self.assertLessEqual({"-" + n for n in names}, offered, command)
        self.assertEqual(complete("varnholt-lve top -json -"), complete("varnholt-lve status -"))

    def test_sort_keys_from_the_flag_help(self):
        keys = re.search(r'"sort by ([\w|]+)"', read("src", "cli", "status.cc")).group(1).split("|")
        self.assertEqual(complete("varnholt-lve top -sort "), set(keys))
        self.assertEqual(complete("varnholt-lve status -sort=m"), set())  # -sort=KEY is left to the user
        self.assertEqual(complete("varnholt-lve status -sort n"), {"nproc"})

    def test_flags_where_each_command_takes_them(self):
        # status and top ignore what follows the account name, so nothing is
        # offered there; the commands of the one grammar take their flags on
        # both sides.
        cases = [
            ("varnholt-lve status alice -", set()),
            ("varnholt-lve top -sort mem alice -", set()),
            ("varnholt-lve faults -since 1h alice -su", {"-summary"}),
            ("varnholt-lve history alice -s", {"-since", "-svg"}),
            ("varnholt-lve history alice -res ", {"window", "5m", "1h"}),
            ("varnholt-lve history alice -since to", {"today"}),
            ("varnholt-lve status -sort mem -j", {"-json"}),
            ("varnholt-lve status -max-age 5m -w", {"-watch"}),
            ("varnholt-lve limits alice -", {"-config", "-json"}),
        ]
        for line, want in cases:
            self.assertEqual(complete(line), want, line)

    def test_every_command_is_in_the_usage_and_has_an_example(self):
        """The program's usage lists every command with a line, and each
        command's -h an example; the page's EXAMPLES has the new commands."""
        binary = os.environ.get("LVE_BINARY") or os.path.join(REPO, "build", "varnholt-lve")
        if not os.access(binary, os.X_OK):
            self.skipTest("no built program at %s (set LVE_BINARY)" % binary)
        r = subprocess.run([binary, "help"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith("usage: varnholt-lve run|status|sweep|version [-config path]\n"))
        for word in command_words():
            self.assertRegex(r.stderr, r"\n  %s +\S" % word)
        for word in ("status", "top", "sweep", "doctor", "faults", "limits", "history"):
            h = subprocess.run([binary, word, "-h"], capture_output=True, text=True)
            self.assertEqual(h.returncode, 0, word)
            self.assertTrue(h.stderr.startswith(word + ": "), h.stderr)
            self.assertIn("\n  example: varnholt-lve " + word, h.stderr)
        _, text = rendered()
        examples = text[text.index("EXAMPLES"):text.index("SEE ALSO")]
        for line in ("varnholt-lve history", "varnholt-lve faults -summary", "varnholt-lve limits"):
            self.assertIn(line, examples)


if __name__ == "__main__":
    unittest.main()
