#!/usr/bin/python
# Copyright 2026 VEK installer developers. All rights reserved.
"""The station module: one vek checkpoint on a host, driven through vek-installer's own
non-interactive commands and their JSON (status, the --dry-run plan)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: station
short_description: Install, update, start, stop or remove a vek monitoring checkpoint
version_added: "1.0.0"
description:
  - Reads the checkpoint's state with C(vek-installer status --output json) and runs the one command that brings
    it to O(state). That is C(install) on a host without it (the one-time O(token) is needed), C(install) again
    without a token for an installation that was interrupted, C(update) with the wanted values when its plan has
    changes, C(start), C(stop) or C(uninstall).
  - In check mode the command runs with C(--dry-run --output json); C(changed) is the plan's C(changes) and the
    diff is the plan (its steps and the rendered files' diff, secrets masked).
  - No secret reaches the program's command line, where C(ps) shows it to every user of the host. The token and
    the O(registry_password) and O(proxy_password) go through its environment; the O(set) items through a file
    only root can read (C(--set-from)), removed when the task ends.
options:
  state:
    description: What the checkpoint should be.
    type: str
    choices: [present, absent, started, stopped]
    default: present
  token:
    description:
      - The station's one-time token, needed only to install a new checkpoint.
      - A host already enrolled does not use it (the result says so).
    type: str
  values_file:
    description: A values file on the host (C(--values)).
    type: path
  set:
    description:
      - Values as C(key=value) (the program's C(--set) expressions), laid over the values file.
      - They reach the program in a file only root can read, removed when the task ends, never on its command line.
    type: list
    elements: str
    default: []
  registry_password:
    description:
      - The password of the registry the images come from (C(VEK_REGISTRY_PASSWORD) in the program's environment).
    type: str
  proxy_password:
    description:
      - The password of the HTTP proxy (C(VEK_PROXY_PASSWORD) in the program's environment), for a program run
        that reads the proxy from its environment.
    type: str
  engine:
    description: The engine the checkpoint runs on (C(--engine)).
    type: str
    choices: [docker, swarm]
  bundle:
    description: An offline bundle folder on the host (C(--bundle)); no registry is asked.
    type: path
  mirror:
    description:
      - A site's mirror, C(HOST[:PORT]/PREFIX), that C(bundle push) filled (C(--mirror)); every image is pinned by
        the digest of the mirror's signed bundle manifest.
    type: str
    version_added: "1.1.0"
  mirror_password:
    description: The password of the mirror (C(VEK_MIRROR_PASSWORD) in the program's environment).
    type: str
    version_added: "1.1.0"
  settle:
    description: How long each service must stay up before it counts as started (C(--settle), such as C(10s)).
    type: str
  wait_timeout:
    description: How long to wait for the services (C(--wait-timeout), such as C(5m)).
    type: str
  activate:
    description: Activate a new station once it runs (C(--activate)).
    type: bool
    default: false
  executable:
    description: The program.
    type: path
    default: /usr/bin/vek-installer
author:
  - vek-installer developers
"""

EXAMPLES = r"""
- name: The checkpoint runs with these values
  vek.station.station:
    state: present
    token: "{{ vek_station_token }}"
    set:
      - cbot.replicas=2
    activate: true
"""

RETURN = r"""
status:
  description: The document of C(vek-installer status --output json) after the command (before it in check mode).
  returned: always
  type: dict
msg:
  description: What the module noticed, such as C(already enrolled; token not used).
  returned: always
  type: str
command:
  description:
    - The command run (in check mode, the one planned); it holds no secret, the O(set) items being in a file
      (C(--set-from)). Empty when none was needed.
  returned: always
  type: list
  elements: str
plan:
  description: The plan (C(--dry-run --output json)) the decision was made from, when one was made.
  returned: when a plan was made
  type: dict
"""

import json
import os
import tempfile

# The status document's states, as the program names them.
NOT_INSTALLED = "not-installed"
HEALTHY = "healthy"
UNKNOWN = "unknown"

ALREADY_ENROLLED = "already enrolled; token not used"


def unfinished_install(status):
    """An installation that enrolled the station and stopped before its last step: install goes on
    without a token."""
    step = status.get("lastStep")
    return step is not None and step != "finished"


def installed(status):
    return status.get("state") != NOT_INSTALLED or unfinished_install(status)


def running_services(status):
    return [s for s in status.get("services") or [] if s.get("state") == "running"]


def decide(want, status, has_token):
    """The one command that brings the checkpoint from `status` to `want`, as
    (command, notes, error): command is None when nothing is to be done; "update" is run only
    when its plan has changes. error is set when nothing can be done."""
    notes = []
    if status.get("state") == UNKNOWN:
        return None, notes, "the checkpoint's state cannot be read: %s" % (status.get("unknown") or "unknown")
    if want == "absent":
        return ("uninstall" if installed(status) else None), notes, None
    if want == "stopped":
        if not installed(status):
            return None, notes, "there is no checkpoint on this host to stop"
        return ("stop" if running_services(status) else None), notes, None
    # present, started
    if unfinished_install(status):
        if has_token:
            notes.append(ALREADY_ENROLLED)
        return "resume", notes, None
    if status.get("state") == NOT_INSTALLED:
        return "install", notes, None
    if has_token:
        notes.append(ALREADY_ENROLLED)
    return "update", notes, None


def needs_start(want, status):
    """After present's command: started also wants every service running."""
    return want == "started" and installed(status) and status.get("state") != HEALTHY


ARGUMENT_SPEC = dict(
    state=dict(type="str", default="present", choices=["present", "absent", "started", "stopped"]),
    token=dict(type="str", no_log=True),
    values_file=dict(type="path"),
    set=dict(type="list", elements="str", default=[]),
    registry_password=dict(type="str", no_log=True),
    proxy_password=dict(type="str", no_log=True),
    engine=dict(type="str", choices=["docker", "swarm"]),
    bundle=dict(type="path"),
    mirror=dict(type="str"),
    mirror_password=dict(type="str", no_log=True),
    settle=dict(type="str"),
    wait_timeout=dict(type="str"),
    activate=dict(type="bool", default=False),
    executable=dict(type="path", default="/usr/bin/vek-installer"),
)


def write_set_file(items, folder=None):
    """The set items, one --set expression a line, in a new file only its owner can read; its path.
    None without items."""
    if not items:
        return None
    descriptor, path = tempfile.mkstemp(prefix="vek-station-set.", dir=folder)
    with os.fdopen(descriptor, "w") as out:
        os.fchmod(out.fileno(), 0o600)
        for item in items:
            out.write(item.replace("\r", "").replace("\n", "") + "\n")
    return path


def value_args(params, set_file=None):
    args = []
    if params.get("values_file"):
        args += ["--values", params["values_file"]]
    if set_file:
        args += ["--set-from", set_file]
    return args


def secret_environment(params):
    """The passwords the program reads from its environment."""
    env = {}
    if params.get("registry_password"):
        env["VEK_REGISTRY_PASSWORD"] = params["registry_password"]
    if params.get("proxy_password"):
        env["VEK_PROXY_PASSWORD"] = params["proxy_password"]
    if params.get("mirror_password"):
        env["VEK_MIRROR_PASSWORD"] = params["mirror_password"]
    return env


def wait_args(params):
    args = []
    if params.get("settle"):
        args += ["--settle", params["settle"]]
    if params.get("wait_timeout"):
        args += ["--wait-timeout", params["wait_timeout"]]
    return args


def source_args(params):
    """Where the images come from besides the registry: a bundle, or a site's mirror."""
    if params.get("bundle"):
        return ["--bundle", params["bundle"]]
    if params.get("mirror"):
        return ["--mirror", params["mirror"]]
    return []


def command_args(command, params, set_file=None):
    """The program's arguments for `command` (without the program and its global options); the
    set items are in `set_file`."""
    if command in ("install", "resume"):
        args = ["install"] + value_args(params, set_file) + wait_args(params) + source_args(params)
        if params.get("activate"):
            args.append("--activate")
        return args
    if command == "update":
        return ["update"] + value_args(params, set_file) + wait_args(params) + source_args(params)
    if command == "start":
        return ["start"] + wait_args(params)
    return [command]


def plan_text(plan):
    """The plan as Ansible shows a diff: each step that changes something, then the rendered files'
    unified diff (secrets masked by the program)."""
    lines = []
    for step in plan.get("steps") or []:
        if step.get("action") != "keep":
            lines.append("%s %s %s: %s" % (step.get("area"), step.get("action"), step.get("subject"), step.get("why")))
    text = "\n".join(lines)
    if plan.get("diff"):
        text += "\n" + plan["diff"]
    return text + "\n"


def failure_text(out, err):
    """What the program said of its failure: its summary (the error and the next step) when it
    printed one, else its last lines."""
    text = (out or "") + (err or "")
    lines = [line.rstrip() for line in text.splitlines() if line.strip()]
    for i, line in enumerate(lines):
        if line.strip().startswith("==> Summary of this run"):
            return "\n".join(line.strip() for line in lines[i + 1:])
    return "\n".join(line.strip() for line in lines[-12:])


class Program(object):
    """vek-installer on this host, run without a terminal."""

    def __init__(self, module):
        self.module = module
        self.params = module.params
        self.base = [self.params["executable"], "--lang", "en"]
        if self.params.get("engine"):
            self.base += ["--engine", self.params["engine"]]

    def run(self, args, token=None):
        env = {"NO_COLOR": "1"}
        env.update(secret_environment(self.params))
        if token:
            env["VEK_TOKEN"] = token
        return self.module.run_command(self.base + args, environ_update=env, check_rc=False)

    def status(self):
        rc, out, err = self.run(["status", "--output", "json"])
        try:
            return json.loads(out)
        except ValueError:
            self.module.fail_json(msg="vek-installer status gave no status: %s" % failure_text(out, err), rc=rc)

    def plan(self, args):
        rc, out, err = self.run(args + ["--dry-run", "--output", "json"])
        if rc != 0:
            self.module.fail_json(msg="The plan cannot be made: %s" % failure_text(out, err), rc=rc)
        try:
            return json.loads(out)
        except ValueError:
            self.module.fail_json(msg="vek-installer gave no plan: %s" % failure_text(out, err), rc=rc)

    def apply(self, args, token=None):
        rc, out, err = self.run(args, token)
        if rc != 0:
            self.module.fail_json(msg=failure_text(out, err), rc=rc, command=self.base + args, status=self.status())


def main():
    from ansible.module_utils.basic import AnsibleModule

    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    params = module.params
    if not os.access(params["executable"], os.X_OK):
        module.fail_json(msg="%s is not there: install the vek-installer package first" % params["executable"])
    # Removed by the module's exit, whichever way it ends.
    set_file = write_set_file(params.get("set"), module.tmpdir)
    if set_file:
        module.add_cleanup_file(set_file)
    program = Program(module)
    want = params["state"]
    status = program.status()
    command, notes, error = decide(want, status, bool(params.get("token")))
    if error:
        module.fail_json(msg=error, status=status)
    result = dict(changed=False, status=status, command=[], msg="; ".join(notes))

    plan = None
    if command is not None:
        args = command_args(command, params, set_file)
        plan = program.plan(args)
        result["plan"] = plan
        result["command"] = program.base + args
        if not plan.get("changes"):
            command = None
    if command is not None:
        result["changed"] = True
        result["diff"] = dict(prepared=plan_text(plan))
        if not module.check_mode:
            if command == "install" and not params.get("token"):
                module.fail_json(msg="A new checkpoint needs the station's one-time token (token)", status=status)
            program.apply(command_args(command, params, set_file), params.get("token") if command == "install" else None)
            status = program.status()
    if needs_start(want, status):
        args = command_args("start", params)
        result["changed"] = True
        result["command"] = program.base + args
        if not module.check_mode:
            program.apply(args)
            status = program.status()
    result["status"] = status
    module.exit_json(**result)


if __name__ == "__main__":
    main()
