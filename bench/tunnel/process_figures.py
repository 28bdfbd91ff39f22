"""What a running server instance holds, read from /proc and from Redis's CLIENT LIST: resident
memory, open descriptors, processor time and its connections to Redis."""

import os

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
TCP_ESTABLISHED = "01"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def _socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def tcp_sockets(pid):
    """(local port, remote port, state) of every TCP socket the process holds a descriptor of.
    The tables list every socket of the network namespace; the process's own are those whose
    inode one of its descriptors names."""
    inodes = _socket_inodes(pid)
    out = []
    for table in ("tcp", "tcp6"):
        try:
            f = open(f"/proc/{pid}/net/{table}")
        except FileNotFoundError:
            continue
        with f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[9]) in inodes:
                    out.append((int(fields[1].rsplit(":", 1)[1], 16),
                                int(fields[2].rsplit(":", 1)[1], 16), fields[3]))
    return out


def redis_connections(pid, redis, redis_port):
    """The process's connections to Redis, counted twice: its established sockets to Redis's
    port, and the clients in Redis's CLIENT LIST whose address is one of its local ports (with
    how many of those are in pubsub mode)."""
    mine = {local for local, remote, state in tcp_sockets(pid)
            if remote == redis_port and state == TCP_ESTABLISHED}
    clients = [c for c in redis.client_list()
               if int(c["addr"].rsplit(":", 1)[1]) in mine]
    return {"sockets": len(mine), "clients": len(clients),
            "pubsub_clients": sum("P" in c.get("flags", "") for c in clients)}


def snapshot(pid, redis, redis_port):
    return {"rss_kib": rss_kib(pid), "fds": descriptors(pid),
            "redis": redis_connections(pid, redis, redis_port)}
