package main

import (
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"
)

// mgmtBehaviour changes the management API stand-in for the failure cases,
// set per Node with the "kubesim/mgmt-api" annotation:
// {"start": "ok" | "fail" | "stay-stopped", "features": 503, "startDelayMs": 300,
// "command": ["/path/to/database", "arg"]}. With a command, a start runs it
// as the pod's database (a real one, serving on the pod's address), the
// database is up while it runs and its CQL port (9042) takes connections,
// and a stop (a restart, the pod's end) ends it. The command finds the
// server container's volumes in KUBESIM_MOUNTS, one "mountPath=host folder"
// per line, as the container would find them mounted.
type mgmtBehaviour struct {
	start          string
	featuresStatus int
	startDelay     time.Duration
	command        []string
}

func defaultBehaviour() mgmtBehaviour {
	return mgmtBehaviour{start: "ok", startDelay: 300 * time.Millisecond}
}

func parseBehaviour(text string, base mgmtBehaviour) (mgmtBehaviour, error) {
	var m map[string]json.RawMessage
	if err := json.Unmarshal([]byte(text), &m); err != nil {
		return base, fmt.Errorf("management API behaviour: not a JSON object: %s", text)
	}
	b := base
	for key, raw := range m {
		switch key {
		case "start":
			var s string
			if json.Unmarshal(raw, &s) != nil || (s != "ok" && s != "fail" && s != "stay-stopped") {
				return base, fmt.Errorf(`management API behaviour: "start" must be "ok", "fail" or "stay-stopped"`)
			}
			b.start = s
		case "features":
			var status int
			if json.Unmarshal(raw, &status) != nil || (status != 0 && (status < 100 || status > 599)) {
				return base, fmt.Errorf(`management API behaviour: "features" must be 0 or an HTTP status`)
			}
			b.featuresStatus = status
		case "startDelayMs":
			var ms int64
			if json.Unmarshal(raw, &ms) != nil || ms < 0 {
				return base, fmt.Errorf(`management API behaviour: "startDelayMs" must be a number of milliseconds`)
			}
			b.startDelay = time.Duration(ms) * time.Millisecond
		case "command":
			var argv []string
			if json.Unmarshal(raw, &argv) != nil || len(argv) == 0 {
				return base, fmt.Errorf(`management API behaviour: "command" must be a non-empty list of texts`)
			}
			b.command = argv
		default:
			return base, fmt.Errorf("management API behaviour: unknown key %q", key)
		}
	}
	return b, nil
}

// mgmtLog appends every request a stand-in receives, one JSON line each.
type mgmtLog struct {
	mu   sync.Mutex
	path string
}

func newMgmtLog(path string) *mgmtLog { return &mgmtLog{path: path} }

func (l *mgmtLog) write(entry map[string]any) {
	if l.path == "" {
		return
	}
	l.mu.Lock()
	defer l.mu.Unlock()
	f, err := os.OpenFile(l.path, os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
	if err != nil {
		return
	}
	defer f.Close()
	_, _ = f.WriteString(jsonText(entry) + "\n")
}

// mgmtAPI is the management API of one database pod on the pod's address:
// it keeps the database stopped until told to start it, as the real one
// does with an explicit start.
type mgmtAPI struct {
	pod     string
	address string
	mounts  []string
	log     *mgmtLog
	server  *http.Server

	mu        sync.Mutex
	behaviour mgmtBehaviour
	started   bool
	upAt      time.Time
	database  *exec.Cmd     // the command's process while it runs
	exited    chan struct{} // closed when it ended
}

func startMgmtAPI(pod, address string, port int32, behaviour mgmtBehaviour, mounts []string, log *mgmtLog) (*mgmtAPI, error) {
	l, err := net.Listen("tcp", net.JoinHostPort(address, strconv.Itoa(int(port))))
	if err != nil {
		return nil, fmt.Errorf("management API of pod %s: cannot listen on %s:%d: %w", pod, address, port, err)
	}
	m := &mgmtAPI{pod: pod, address: address, mounts: mounts, log: log, behaviour: behaviour}
	m.server = &http.Server{Handler: m, ReadHeaderTimeout: 5 * time.Second}
	go func() { _ = m.server.Serve(l) }()
	return m, nil
}

func (m *mgmtAPI) close() {
	ctx, cancel := context.WithTimeout(context.Background(), time.Second)
	defer cancel()
	_ = m.server.Shutdown(ctx)
	m.mu.Lock()
	m.endDatabaseLocked()
	m.mu.Unlock()
}

// runDatabaseLocked starts the behaviour's command, its output appended to
// "<mgmt log>.<pod>.db".
func (m *mgmtAPI) runDatabaseLocked() error {
	cmd := exec.Command(m.behaviour.command[0], m.behaviour.command[1:]...)
	cmd.Env = append(os.Environ(), "KUBESIM_MOUNTS="+strings.Join(m.mounts, "\n"))
	// A killed agent takes its databases with it.
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	if m.log.path != "" {
		if f, err := os.OpenFile(m.log.path+"."+m.pod+".db", os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644); err == nil {
			cmd.Stdout, cmd.Stderr = f, f
			defer f.Close()
		}
	}
	if err := cmd.Start(); err != nil {
		return err
	}
	exited := make(chan struct{})
	go func() {
		_ = cmd.Wait()
		close(exited)
	}()
	m.database, m.exited = cmd, exited
	return nil
}

// endDatabaseLocked stops the command's process as a container stop does:
// SIGTERM (the database's own shutdown), SIGKILL after 60 s.
func (m *mgmtAPI) endDatabaseLocked() {
	if m.database == nil {
		return
	}
	_ = m.database.Process.Signal(syscall.SIGTERM)
	select {
	case <-m.exited:
	case <-time.After(60 * time.Second):
		_ = m.database.Process.Kill()
		<-m.exited
	}
	m.database, m.exited = nil, nil
}

// databaseServesLocked: the command runs and its CQL port takes connections.
func (m *mgmtAPI) databaseServesLocked() bool {
	if m.database == nil {
		return false
	}
	select {
	case <-m.exited:
		return false
	default:
	}
	conn, err := net.DialTimeout("tcp", net.JoinHostPort(m.address, "9042"), 200*time.Millisecond)
	if err != nil {
		return false
	}
	_ = conn.Close()
	return true
}

func (m *mgmtAPI) setBehaviour(b mgmtBehaviour) {
	m.mu.Lock()
	m.behaviour = b
	m.mu.Unlock()
}

// stopDatabase: a host restart; the database needs a start again.
func (m *mgmtAPI) stopDatabase() {
	m.mu.Lock()
	m.started = false
	m.endDatabaseLocked()
	m.mu.Unlock()
}

func (m *mgmtAPI) upLocked() bool {
	if len(m.behaviour.command) > 0 {
		return m.started && m.databaseServesLocked()
	}
	return m.started && m.behaviour.start != "stay-stopped" && !time.Now().Before(m.upAt)
}

func (m *mgmtAPI) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	body, _ := io.ReadAll(io.LimitReader(r.Body, 1<<20))
	status, text := m.answer(r.Method, r.URL.Path)
	if status == http.StatusOK && r.URL.Path == "/api/v0/metadata/versions/features" {
		w.Header().Set("Content-Type", "application/json")
	} else {
		w.Header().Set("Content-Type", "text/plain")
	}
	w.WriteHeader(status)
	_, _ = io.WriteString(w, text)
	m.log.write(map[string]any{"pod": m.pod, "method": r.Method, "path": r.URL.Path, "connection": r.Header.Get("Connection"),
		"contentType": r.Header.Get("Content-Type"), "contentLength": r.ContentLength >= 0 && r.Header.Get("Content-Length") != "",
		"bodySize": len(body), "status": status, "userAgent": r.UserAgent(), "atMs": time.Now().UnixMilli()})
}

func (m *mgmtAPI) answer(method, path string) (int, string) {
	m.mu.Lock()
	defer m.mu.Unlock()
	up := m.upLocked()
	switch {
	case method == http.MethodGet && path == "/api/v0/probes/liveness":
		return 200, "OK"
	case method == http.MethodGet && path == "/api/v0/probes/readiness":
		if up {
			return 200, "OK"
		}
		return 500, "Cassandra is not ready"
	case method == http.MethodGet && path == "/api/v0/metadata/versions/features":
		if m.behaviour.featuresStatus != 0 {
			if m.behaviour.featuresStatus < 300 {
				return m.behaviour.featuresStatus, `{"cassandra_version":"4.0.0.6825","features":[]}`
			}
			return m.behaviour.featuresStatus, "Injected answer"
		}
		if up {
			return 200, `{"cassandra_version":"4.0.0.6825","features":["async_sstable_tasks","rebuild","async_upgrade_sstable_task"]}`
		}
		return 500, "Internal Server Error: unable to reach the database over its local socket"
	case method == http.MethodPost && path == "/api/v0/lifecycle/start":
		if m.behaviour.start == "fail" {
			return 500, "Error starting Cassandra: injected failure"
		}
		if m.started {
			return 202, "Cassandra already running"
		}
		if len(m.behaviour.command) > 0 {
			if err := m.runDatabaseLocked(); err != nil {
				return 500, "Error starting Cassandra: " + err.Error()
			}
		}
		m.started = true
		m.upAt = time.Now().Add(m.behaviour.startDelay)
		return 201, "OK"
	case method == http.MethodPost && path == "/api/v0/ops/node/drain":
		return 200, "OK"
	}
	return 404, "Not Found"
}
