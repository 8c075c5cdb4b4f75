#!/usr/bin/env python3
"""The vek.station collection against three real hosts on this machine.

Each host is a network namespace joined to a bridge of the test's own (10.203.0.0/24), with its
own mount, UTS and PID namespaces: /etc, /opt, /var and /usr/local are overlays whose changes
land in the host's folder, /run is its own, and it runs its own Docker engine (vfs), the tests'
recording systemctl and, on one host, a real sshd. Two hosts are reached through the
community.docker.nsenter connection, the third over SSH with a key made for the run. The
stand-in for the hosted service listens on the bridge and prints a digest of each token it is
offered; the images come from one offline bundle made once, so no host needs a registry.

    tests/fleet/fleet_test.py BUILD_DIR

Nothing outlives the run: the hosts' namespaces, engines and mounts go with their first process,
which the tear-down kills, also when a case fails.
"""

import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else REPO / "build").resolve()
PROGRAM = BUILD / "vek-installer"
STANDIN = BUILD / "tests" / "vek-standin-service"
COLLECTIONS = REPO / "ansible" / "collections"
PLAYBOOKS = COLLECTIONS / "ansible_collections" / "vek" / "station" / "playbooks"

BRIDGE = "vekfleet0"
NET = "10.203.0"
SERVICE = NET + ".1"
SERVICE_HOSTS = ["api.vek-monitoring.example", "registry.vek-monitoring.example", "scheduler.vek-monitoring.example"]
REGISTRY = "registry.vek-monitoring.example"
# The folders a host has of its own: overlays whose changes land in its folder.
OVERLAID = ["etc", "opt", "var", "usr-local", "root"]
MARKER = "vek-fleet-host"  # in every host's first process's command line, for a tear-down after a crash
# name: (address, connection)
HOSTS = {"alpha": (NET + ".11", "nsenter"), "bravo": (NET + ".12", "nsenter"), "charlie": (NET + ".13", "ssh")}
SECRET_VALUE = "fleet-api-secret-6b0e"
# The stations run no webdriver agents, so the bundle needs no browsers.
VALUES = ["webdriver.replicas=0"]


def run(args, check=True, **kwargs):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if check and done.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s" % (" ".join(map(str, args)), done.returncode, done.stdout))
    return done


def digest(token):
    return hashlib.sha256(token.encode()).hexdigest()


def images():
    lines = (REPO / "tests" / "support" / "checkpoint-images").read_text().splitlines()
    return [REGISTRY + "/" + line for line in lines if line and not line.startswith("#")]


class Host:
    """One host: its first process (the namespaces' holder) and its folder."""

    def __init__(self, work, name, address, connection):
        self.name, self.address, self.connection = name, address, connection
        self.root = work / name
        self.token = "fleet-token-%s-%s" % (name, os.urandom(4).hex())
        self.pid = None
        self.holder = None

    def start(self, ca, systemctl, ssh_key):
        for folder in ["docker"] + ["%s/%s" % (kind, d) for kind in ("up", "work") for d in OVERLAID]:
            (self.root / folder).mkdir(parents=True, exist_ok=True)
        # A shell as the first process reaps whatever the host's processes leave behind.
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--uts", "--pid", "--fork", "--mount-proc", "--propagation", "private",
             "bash", "-c", "while :; do sleep 3600 & wait; done", MARKER, self.name],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            children = pathlib.Path("/proc/%d/task/%d/children" % (self.holder.pid, self.holder.pid))
            if children.exists() and children.read_text().split():
                self.pid = int(children.read_text().split()[0])
                break
            time.sleep(0.05)
        if not self.pid:
            raise RuntimeError("the namespaces of %s were not made" % self.name)
        veth = self.veth()
        run(["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", str(self.pid)])
        run(["ip", "link", "set", veth, "master", BRIDGE, "up"])
        hosts = "127.0.0.1 localhost\n127.0.1.1 %s\n" % self.name + "".join(
            "%s %s\n" % (SERVICE, name) for name in SERVICE_HOSTS)
        script = """
set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/lock /run/sshd
for d in $OVERLAID; do
  target=/${d/-//}
  mount -t overlay overlay -o lowerdir=$target,upperdir=$ROOT/up/$d,workdir=$ROOT/work/$d $target
done
# Shared within the host's own namespace (cut off from this machine's): the checkpoint binds a
# folder below /opt with rshared propagation.
mount --make-rshared /
hostname $NAME
printf '%s' "$HOSTS" >/etc/hosts
cat $CA >>/etc/ssl/certs/ca-certificates.crt
install -m 0755 $SYSTEMCTL /usr/local/bin/systemctl
mount --bind /usr/local/bin/systemctl /usr/bin/systemctl
install -m 0755 $PROGRAM /usr/local/bin/vek-installer
mkdir -p /etc/systemd/system /var/log
ip link set lo up
ip addr add $ADDRESS/24 dev eth0
ip link set eth0 up
ip route add default via $SERVICE
setsid dockerd --storage-driver=vfs --iptables=false --ip6tables=false --data-root=$ROOT/docker \
  --exec-root=/run/docker --host=unix:///run/docker.sock --pidfile=/run/docker.pid \
  </dev/null >/var/log/dockerd.log 2>&1 &
for i in $(seq 1 120); do docker info >/dev/null 2>&1 && break; sleep 0.5; done
docker info >/dev/null
if [ -n "$SSH_KEY" ]; then
  ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/ssh_host_ed25519_key <<<y >/dev/null
  mkdir -p /root/.ssh && chmod 0700 /root/.ssh
  install -m 0600 $SSH_KEY /root/.ssh/authorized_keys
  printf 'ListenAddress %s\\nHostKey /etc/ssh/ssh_host_ed25519_key\\nPermitRootLogin prohibit-password\\nPasswordAuthentication no\\nUsePAM no\\nAcceptEnv LANG LC_*\\nSubsystem sftp internal-sftp\\n' $ADDRESS >/etc/ssh/sshd_config
  /usr/sbin/sshd -E /var/log/sshd.log
fi
"""
        env = dict(os.environ, ROOT=str(self.root), OVERLAID=" ".join(OVERLAID), NAME=self.name, HOSTS=hosts, CA=str(ca), SYSTEMCTL=str(systemctl),
                   PROGRAM=str(PROGRAM), ADDRESS=self.address, SERVICE=SERVICE,
                   SSH_KEY=str(ssh_key) + ".pub" if self.connection == "ssh" else "")
        run(["nsenter", "-t", str(self.pid), "--all", "bash", "-c", script], env=env)

    def veth(self):
        return "vekf-" + self.name[:6]

    def inside(self, args, check=True, **kwargs):
        """`args` run on the host."""
        return run(["nsenter", "-t", str(self.pid), "--all"] + list(args), check=check, **kwargs)

    def status(self):
        """The checkpoint's status document, as the program gives it on the host."""
        done = subprocess.run(["nsenter", "-t", str(self.pid), "--all", "/usr/local/bin/vek-installer", "--lang", "en",
                               "status", "--output", "json"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
        return json.loads(done.stdout)

    def containers(self):
        return self.inside(["docker", "ps", "-aq", "--no-trunc"]).stdout.split()

    def fingerprint(self):
        """What the host holds that a change would touch, each with a digest: its /etc, /opt,
        /usr/local and /var (without the logs, which read-only commands append to), its
        containers and its images."""
        held = {}
        for top in ["etc", "opt", "usr-local", "var"]:
            base = self.root / "up" / top
            for path in sorted(base.rglob("*")):
                rel = path.relative_to(base)
                if top == "var" and rel.parts[:1] == ("log",):
                    continue
                content = path.read_bytes() if path.is_file() and not path.is_symlink() else b""
                held["%s/%s" % (top, rel)] = hashlib.sha256(content).hexdigest()[:16]
        held["containers"] = " ".join(sorted(self.containers()))
        held["images"] = " ".join(sorted(self.inside(["docker", "images", "-q", "--no-trunc"]).stdout.split()))
        return held

    def logs(self):
        text = ""
        for path in (self.root / "up" / "var" / "log").rglob("*"):
            if path.is_file():
                text += path.read_text(errors="replace")
        return text

    def stop(self):
        if not self.holder or self.holder.poll() is not None:
            return
        # The containers first, so that their engine removes their cgroups; then the first
        # process of the PID namespace: the kernel ends every other one with it, and the
        # namespaces and their mounts go with the last of them.
        if self.pid:
            run(["nsenter", "-t", str(self.pid), "--all", "sh", "-c", "docker ps -aq | xargs -r docker rm -f"],
                check=False, timeout=60)
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.holder.kill()
        self.holder.wait()
        # The namespace's end of the pair goes with ours; a socket the kernel still holds open in
        # the namespace would keep it otherwise.
        run(["ip", "link", "del", self.veth()], check=False)


class Fleet:
    def __init__(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="vek-fleet-"))
        self.hosts = {name: Host(self.work, name, *spec) for name, spec in HOSTS.items()}
        self.standin = None
        self.standin_log = self.work / "standin.log"

    def start(self):
        remove_leftovers()
        run(["ip", "link", "add", BRIDGE, "type", "bridge"])
        run(["ip", "addr", "add", SERVICE + "/24", "dev", BRIDGE])
        run(["ip", "link", "set", BRIDGE, "up"])
        certs = self.work / "certs"
        certs.mkdir()
        self.standin = subprocess.Popen([str(STANDIN), str(certs), "443", SERVICE], stdout=self.standin_log.open("w"),
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        for _ in range(100):
            if "listening on" in self.standin_log.read_text():
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("the stand-in service did not start:\n" + self.standin_log.read_text())
        systemctl = self.work / "systemctl"
        systemctl.write_text('#!/bin/sh\necho "systemctl $*" >>/var/log/systemctl.log\n')
        self.key = self.work / "id_ed25519"
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.key)])
        self.bundle = self.work / "bundle"
        self.make_bundle(certs / "ca.crt")
        for host in self.hosts.values():
            host.start(certs / "ca.crt", systemctl, self.key)
        self.write_inventory()

    def make_bundle(self, ca):
        """The bundle every host installs from, made once on the sandbox engine from the images
        the end-to-end tests use (made the same way when the engine lacks them)."""
        rootfs = self.work / "rootfs.tar"
        run([str(REPO / "scripts" / "sandbox-registry"), "rootfs", str(rootfs)])
        for reference in images():
            label = run(["docker", "image", "inspect", "--format", '{{index .Config.Labels "vek.test.reference"}}',
                         reference], check=False).stdout.strip()
            if label != reference:
                run(["docker", "import", "--change", 'ENTRYPOINT ["/entry"]', "--change",
                     "LABEL vek.test.reference=" + reference, str(rootfs), reference])
        # The connected host's registry: a real one behind the registry's name (on 127.0.0.2, with
        # the stand-in's certificate), holding the images as skopeo copies them from the engine.
        certs = ca.parent
        store = self.work / "controller-registry"
        registry_log = (self.work / "controller-registry.log").open("w")
        registry = subprocess.Popen([str(REPO / "scripts" / "sandbox-registry"), "serve", str(store), "443", "fleet",
                                     "fleet-registry-password", str(certs / "server.crt"), str(certs / "server.key"),
                                     str(ca)], stdout=registry_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env=dict(os.environ, VEK_REGISTRY_ADDRESS="127.0.0.2"))
        try:
            hosts = self.work / "controller-hosts"
            hosts.write_text("127.0.0.1 localhost\n127.0.0.2 %s\n" % REGISTRY +
                             "".join("%s %s\n" % (SERVICE, n) for n in SERVICE_HOSTS if n != REGISTRY))
            cache = self.work / "controller-cache"
            logs = self.work / "controller-log"
            logs.mkdir()
            on_controller = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                             'mount --bind "$0" /etc/hosts && mount --bind "$1" /var/log && shift && exec "$@"',
                             str(hosts), str(logs)]
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.2", 443), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            (self.work / "skopeo-certs").mkdir()
            shutil.copy(ca, self.work / "skopeo-certs" / "ca.crt")
            for reference in images():
                for attempt in range(3):
                    copied = run(on_controller + ["skopeo", "copy", "--quiet", "--dest-creds",
                                                  "fleet:fleet-registry-password", "--dest-cert-dir",
                                                  str(self.work / "skopeo-certs"), "docker-daemon:" + reference,
                                                  "docker://" + reference], check=attempt == 2)
                    if copied.returncode == 0:
                        break
            made = run(on_controller + [str(PROGRAM), "--lang", "en", "bundle", "create", str(self.bundle)],
                       env=dict(os.environ, SSL_CERT_FILE=str(ca), VEK_GENERAL_CACHE_FOLDER=str(cache),
                                VEK_REGISTRY_USERNAME="fleet", VEK_REGISTRY_PASSWORD="fleet-registry-password"))
        finally:
            registry.kill()
            registry.wait()
            registry_log.close()
        if not (self.bundle / "manifest.json").exists():
            raise RuntimeError("no bundle was made:\n" + made.stdout)

    def write_inventory(self, group_vars=None, host_vars=None):
        """The inventory: each host with its connection and its own token, the group's variables
        with `group_vars` laid over them, and `host_vars` (name -> variables) for single hosts."""
        hosts = {}
        for host in self.hosts.values():
            entry = {"vek_station_token": host.token}
            if host.connection == "nsenter":
                entry.update(ansible_connection="community.docker.nsenter", ansible_nsenter_pid=host.pid)
            else:
                entry.update(ansible_host=host.address, ansible_user="root",
                             ansible_ssh_private_key_file=str(self.key),
                             ansible_ssh_common_args="-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null")
            entry.update((host_vars or {}).get(host.name, {}))
            hosts[host.name] = entry
        group = {"ansible_python_interpreter": "/usr/bin/python3",
                 "vek_station_executable": "/usr/local/bin/vek-installer",
                 "vek_station_bundle": str(self.bundle), "vek_station_activate": True,
                 "vek_station_settle": "1s", "vek_station_wait_timeout": "60s", "vek_station_set": VALUES}
        group.update(group_vars or {})
        inventory = {"all": {"children": {"vek_stations": {"hosts": hosts, "vars": group}}}}
        (self.work / "inventory.json").write_text(json.dumps(inventory))

    def playbook(self, name, *args, new_session=False):
        """ansible-playbook with the collection's playbook `name`; the process when started
        for a case to kill, else what it printed and its status."""
        command = ["ansible-playbook", "-i", str(self.work / "inventory.json"), str(PLAYBOOKS / name)] + list(args)
        env = dict(os.environ, ANSIBLE_CONFIG=str(REPO / "ansible" / "ansible.cfg"),
                   ANSIBLE_COLLECTIONS_PATH=str(COLLECTIONS), ANSIBLE_NOCOLOR="1", ANSIBLE_FORCE_COLOR="0",
                   ANSIBLE_LOCAL_TEMP=str(self.work / "ansible-tmp"), ANSIBLE_HOME=str(self.work / "ansible-home"),
                   ANSIBLE_STDOUT_CALLBACK="default",
                   # No SSH master left running after the play.
                   ANSIBLE_SSH_ARGS="-o ControlMaster=no")
        if new_session:
            return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    start_new_session=True, stdin=subprocess.DEVNULL)
        return subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              stdin=subprocess.DEVNULL)

    def redemptions(self, token):
        return self.standin_log.read_text().count("redeemed sha256:" + digest(token))

    def stop(self):
        for host in self.hosts.values():
            host.stop()
        if self.standin:
            self.standin.terminate()
            self.standin.wait()
        remove_leftovers()
        shutil.rmtree(self.work, ignore_errors=True)


def remove_leftovers():
    """What an earlier run left, should it have been killed before its tear-down: its hosts'
    first processes (and with them their namespaces and engines), and the bridge."""
    for proc in pathlib.Path("/proc").iterdir():
        if proc.name.isdigit():
            try:
                if MARKER.encode() in (proc / "cmdline").read_bytes():
                    os.kill(int(proc.name), signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass
    for name in HOSTS:
        run(["ip", "link", "del", "vekf-" + name[:6]], check=False)
    run(["ip", "link", "del", BRIDGE], check=False)


def recap(output):
    """The play recap: host -> {ok, changed, failed, ...}."""
    counts = {}
    for line in output.split("PLAY RECAP", 1)[-1].splitlines():
        match = re.match(r"^(\S+)\s+:\s+(.*)$", line)
        if match:
            counts[match.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", match.group(2))}
    return counts


class CommandLines(threading.Thread):
    """Every process's command line, sampled until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.seen = set()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for proc in pathlib.Path("/proc").iterdir():
                try:
                    self.seen.add((proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace"))
                except OSError:
                    pass
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.join()
        return self.seen


FLEET = None


def setUpModule():
    global FLEET
    FLEET = Fleet()
    try:
        FLEET.start()
    except BaseException:
        FLEET.stop()
        raise


def tearDownModule():
    if FLEET:
        FLEET.stop()
        left = run(["pgrep", "-f", MARKER], check=False).stdout.strip()
        if left or run(["ip", "link", "show", BRIDGE], check=False).returncode == 0:
            raise RuntimeError("the fleet left processes or its bridge behind: " + left)


class FleetTest(unittest.TestCase):
    """The cases build on each other, in the order of their names."""

    maxDiff = None

    def assertRecap(self, output, **want):
        counts = recap(output)
        self.assertEqual(sorted(counts), sorted(HOSTS), output)
        for name, c in counts.items():
            for key, value in want.items():
                if callable(value):
                    self.assertTrue(value(c[key]), "%s %s=%d\n%s" % (name, key, c[key], output))
                else:
                    self.assertEqual(c[key], value, "%s %s\n%s" % (name, key, output))

    def test_1_check_diff_on_fresh_hosts_changes_nothing(self):
        before = {h.name: h.fingerprint() for h in FLEET.hosts.values()}
        done = FLEET.playbook("install.yml", "--check", "--diff")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertRecap(done.stdout, changed=lambda n: n >= 1, failed=0)
        self.assertIn("exchange send enrolment (start-install)", done.stdout)
        for host in FLEET.hosts.values():
            self.assertEqual(host.fingerprint(), before[host.name], host.name)
            self.assertEqual(host.containers(), [], host.name)
            self.assertEqual(FLEET.redemptions(host.token), 0, host.name)

    def test_2_install_redeems_each_token_once_and_shows_it_nowhere(self):
        sampler = CommandLines()
        sampler.start()
        done = FLEET.playbook("install.yml", "-vvv")
        lines = sampler.stop()
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertRecap(done.stdout, failed=0)
        for host in FLEET.hosts.values():
            self.assertEqual(host.status()["state"], "healthy", host.name)
            self.assertEqual(FLEET.redemptions(host.token), 1, host.name)
            self.assertNotIn(host.token, done.stdout, host.name)
            self.assertNotIn(host.token, host.logs(), host.name)
            self.assertEqual([line for line in lines if host.token in line and "ansible-playbook" not in line], [],
                             host.name)

    def test_3_a_second_run_changes_nothing(self):
        done = FLEET.playbook("install.yml")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertRecap(done.stdout, changed=0, failed=0)
        for host in FLEET.hosts.values():
            self.assertEqual(FLEET.redemptions(host.token), 1, host.name)
            self.assertNotIn(host.token, done.stdout)

    def test_4_check_diff_of_a_changed_value_shows_it_and_masks_secrets(self):
        before = {h.name: h.fingerprint() for h in FLEET.hosts.values()}
        done = FLEET.playbook("install.yml", "--check", "--diff", "-e", json.dumps(
            {"vek_station_set": VALUES + ["global.assets.keepOk=30", "cbot.configuration.apiToken=" + SECRET_VALUE]}))
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertRecap(done.stdout, changed=lambda n: n >= 1, failed=0)
        self.assertRegex(done.stdout, r"\+\S*=\S*30")
        self.assertNotIn(SECRET_VALUE, done.stdout)
        for host in FLEET.hosts.values():
            self.assertEqual(host.fingerprint(), before[host.name], host.name)

    def test_5_a_failing_host_stops_the_rolling_update_and_is_rolled_back(self):
        bravo = FLEET.hosts["bravo"]
        # On bravo alone the new values name an image that exits at once: the update fails after
        # compose started it, and the program returns bravo to its values before.
        sick = REGISTRY + "/redis:sick"
        rootfs = FLEET.work / "rootfs.tar"
        bravo.inside(["sh", "-c", 'docker import --change \'ENTRYPOINT ["/bin/sh", "-c", "exit 3"]\' "$0" "$1"',
                      str(rootfs), sick])
        rollout = VALUES + ["global.assets.keepOk=30"]
        FLEET.write_inventory(
            group_vars={"vek_station_set": rollout},
            # The sick image is on bravo's engine, not in the bundle: its update takes the images
            # the engine has.
            host_vars={"bravo": {"vek_station_set": rollout + ["redis.image.tag=sick"], "vek_station_bundle": ""}})
        ids = {h.name: sorted(h.containers()) for h in FLEET.hosts.values()}
        try:
            done = FLEET.playbook("rolling_update.yml")
        finally:
            FLEET.write_inventory()
        self.assertNotEqual(done.returncode, 0, done.stdout)
        counts = recap(done.stdout)
        self.assertEqual(counts["alpha"]["failed"], 0, done.stdout)
        self.assertEqual(counts["bravo"]["failed"], 1, done.stdout)
        self.assertNotIn("charlie", counts, done.stdout)
        self.assertIn("rolled back", done.stdout)
        self.assertEqual(stored_values(FLEET.hosts["alpha"])["global"]["assets"]["keepOk"], 30)
        self.assertEqual(bravo.status()["state"], "healthy")
        self.assertNotEqual(stored_values(bravo)["redis"]["image"]["tag"], "sick")
        self.assertNotEqual(stored_values(bravo)["global"]["assets"]["keepOk"], 30)
        self.assertEqual(sorted(FLEET.hosts["charlie"].containers()), ids["charlie"])

    def test_6_an_install_whose_controller_was_killed_goes_on_without_a_token(self):
        alpha = FLEET.hosts["alpha"]
        done = FLEET.playbook("install.yml", "--limit", "alpha", "-e", "vek_station_state=absent")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(alpha.status()["state"], "not-installed")
        alpha.token = "fleet-token-alpha-again-%s" % os.urandom(4).hex()
        FLEET.write_inventory()
        controller = FLEET.playbook("install.yml", "--limit", "alpha", new_session=True)
        # Killed once the station's enrolment is on record (between the service's answer and that
        # record a crash loses the station, as it would anywhere).
        cache = alpha.root / "up" / "usr-local" / "vek-installer" / "cache.json"
        for _ in range(1200):
            if (cache.exists() and '"journal"' in cache.read_text(errors="replace")) or controller.poll() is not None:
                break
            time.sleep(0.05)
        os.killpg(controller.pid, signal.SIGKILL)
        controller.communicate()
        self.assertEqual(FLEET.redemptions(alpha.token), 1)
        half = alpha.status()
        self.assertNotEqual(half["lastStep"], "finished", half)
        again = FLEET.playbook("install.yml", "--limit", "alpha", "-v")
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertIn("already enrolled; token not used", again.stdout)
        self.assertEqual(FLEET.redemptions(alpha.token), 1)
        self.assertEqual(alpha.status()["state"], "healthy")


def stored_values(host):
    """The values the program keeps as the host's current ones."""
    return json.loads(host.inside(["cat", "/usr/local/vek-installer/cache.json"]).stdout)["Values"]


if __name__ == "__main__":
    unittest.main(verbosity=2)
