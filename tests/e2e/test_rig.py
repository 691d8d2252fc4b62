"""The test rig itself, where a fault of its own would show as a fault of the agent: a port it chose and
another process took before the agent could bind it."""
import json
import os
import socket
import subprocess

from rig import agent as rig_agent
from rig import pcsc as rig_pcsc
from rig.agent import Agent
from rig.pcsc import PcscDaemon


def test_port_taken_before_the_agent_binds_it_is_chosen_again(tmp_path, monkeypatch):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        # The first probe hands out the port that is already taken, as a race with another process would.
        ports = iter([taken.getsockname()[1]])
        real_free_port = rig_agent.free_port
        monkeypatch.setattr(rig_agent, "free_port", lambda: next(ports, None) or real_free_port())
        with Agent("scanner_console", tmp_path, config={"device": {"serial_port": str(tmp_path / "none")}}) as agent:
            assert agent.port != taken.getsockname()[1]
            assert rig_agent.listens_on(agent.process, agent.port)
            assert agent.request("/status")[0] == 200


def test_port_taken_before_a_program_told_of_it_binds_it_is_tried_again(tmp_path, monkeypatch):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
        taken.bind(("::", 0))
        taken.listen()
        ports = iter([taken.getsockname()[1]])
        real_free_port = rig_agent.free_port
        monkeypatch.setattr(rig_agent, "free_port", lambda: next(ports, None) or real_free_port())
        tried = []

        def start(port):
            tried.append(port)
            # The port reaches the program in a file the rig does not write, as clinic-agent-configure's.
            (tmp_path / "other.json").write_text(json.dumps(
                {"server": {"server_port": port}, "device": {"serial_port": str(tmp_path / "none")}}))
            with Agent("scanner_console", tmp_path, args=["-confFilePath", "other.json"], port=port,
                       port_probed=True) as agent:
                assert rig_agent.listens_on(agent.process, port)
                return agent.request("/status")[0]

        assert rig_agent.on_free_port(start) == 200
        assert tried[0] == taken.getsockname()[1] and len(tried) == 2


def test_port_pair_taken_before_the_daemons_virtual_readers_bind_it_is_chosen_again(tmp_path, monkeypatch):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        ports = iter([taken.getsockname()[1]])
        real_free_port_pair = rig_pcsc._free_port_pair
        monkeypatch.setattr(rig_pcsc, "_free_port_pair", lambda: next(ports, None) or real_free_port_pair())
        with PcscDaemon(tmp_path) as daemon:
            assert daemon.port != taken.getsockname()[1]
            assert sorted(daemon.reader_states()) == daemon.readers


def test_ports_for_one_program_differ_skip_those_given_out_and_are_chosen_again_when_one_is_taken(monkeypatch):
    # Probes as a busy machine may give them: a port already handed to another program, the same port twice.
    probes = iter([40001, 40002, 40002, 40003, 40004, 40005])
    monkeypatch.setattr(rig_agent, "free_port", lambda: next(probes))
    tried = []

    def start(*ports):
        tried.append(ports)
        if len(tried) == 1:
            raise rig_agent.PortTaken("bind() to 127.0.0.1:40002 failed (98: Address already in use)")
        return "listening"

    assert rig_agent.on_free_ports(start, 2, avoid={40001}) == "listening"
    assert tried == [(40002, 40003), (40004, 40005)]


def test_a_stopped_server_leaves_no_child_behind():
    # A master that ends on SIGTERM and leaves its worker running, as a killed server's workers outlive it.
    master = subprocess.Popen(["sh", "-c", "sleep 60 & echo $!; wait"], stdout=subprocess.PIPE, text=True)
    worker = int(master.stdout.readline())
    rig_agent.stop_process_and_children(master, timeout=1)
    master.stdout.close()
    assert master.returncode is not None
    assert rig_agent.wait_until(lambda: not os.path.exists(f"/proc/{worker}") or _is_zombie(worker), timeout=5)


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True
