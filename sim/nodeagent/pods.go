package main

import (
	"context"
	"crypto/sha256"
	"fmt"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/types"
	"k8s.io/apimachinery/pkg/util/intstr"
)

const (
	serverContainer = "cassandra"
	mgmtPortName    = "mgmt-api-http"
	probeAgent      = "kube-probe/1.37"
)

var podNetworkSeq atomic.Int32

// containerRun is what the kubelet knows of one container.
type containerRun struct {
	spec         corev1.Container
	ready        bool
	restarts     int32
	startedAt    metav1.Time
	lastState    corev1.ContainerState
	waiting      string // a reason while the container cannot run
	waitingText  string
	terminated   bool
	probesCancel context.CancelFunc
}

// podRun is one pod on this node, from admission to the final delete.
type podRun struct {
	n    *node
	name string
	ns   string
	uid  types.UID

	mu          sync.Mutex
	pod         *corev1.Pod
	podIP       string
	started     metav1.Time
	running     bool
	rejected    bool
	ending      bool
	done        bool
	readySince  metav1.Time
	readyNow    bool
	initDone    bool
	containers  map[string]*containerRun
	mgmt        *mgmtAPI
	mounts      []string // the server container's "mountPath=host folder" of its claims' volumes
	ctx         context.Context
	cancel      context.CancelFunc
	lastMessage string
}

func newPodRun(n *node, pod *corev1.Pod) *podRun {
	r := &podRun{n: n, name: pod.Name, ns: pod.Namespace, uid: pod.UID, pod: pod.DeepCopy(), containers: map[string]*containerRun{}}
	for _, c := range pod.Spec.Containers {
		r.containers[c.Name] = &containerRun{spec: c}
	}
	if pod.Spec.HostNetwork {
		r.podIP = n.cfg.Address
	} else {
		seq := podNetworkSeq.Add(1)
		r.podIP = fmt.Sprintf("10.88.%d.%d", seq/250, seq%250+2)
	}
	return r
}

func (r *podRun) spec() *corev1.PodSpec {
	r.mu.Lock()
	defer r.mu.Unlock()
	return &r.pod.Spec
}

func (r *podRun) holdsPorts() bool {
	r.mu.Lock()
	defer r.mu.Unlock()
	return !r.rejected && !r.done
}

func (r *podRun) run(parent context.Context) {
	r.mu.Lock()
	r.ctx, r.cancel = context.WithCancel(parent)
	pod := r.pod.DeepCopy()
	r.mu.Unlock()
	ctx := r.ctx

	labels, taints, _ := r.n.snapshot()
	if rej := admit(pod, r.n.cfg.Name, labels, taints, r.n.hostPortsInUse(r.uid)); rej != nil {
		r.reject(ctx, rej)
		return
	}
	// Volumes first, retried as the kubelet's volume manager retries.
	for {
		if r.isEnding() {
			r.terminate(ctx)
			return
		}
		labels, _, _ = r.n.snapshot()
		volumes, err := volumesReady(ctx, r.n.client, pod, r.n.cfg.Name, labels)
		if err == nil {
			err = applyFSGroup(&pod.Spec, volumes)
		}
		if err == nil {
			r.mu.Lock()
			r.mounts = serverMounts(&pod.Spec, volumes)
			r.mu.Unlock()
			break
		}
		r.failedMount(ctx, err.Error())
		select {
		case <-ctx.Done():
			return
		case <-time.After(2 * time.Second):
		}
	}
	r.mu.Lock()
	r.running = true
	r.initDone = true
	r.started = metav1.Now()
	now := metav1.Now()
	for _, c := range r.containers {
		c.startedAt = now
	}
	ending := r.ending
	r.mu.Unlock()
	if ending {
		r.terminate(ctx)
		return
	}
	r.startServerAPI()
	r.writeStatus(ctx)
	r.startProbes()
}

// startServerAPI brings up the management API of the server container on
// the pod's address; an address it cannot bind keeps the container waiting
// (CrashLoopBackOff), retried every second.
func (r *podRun) startServerAPI() {
	r.mu.Lock()
	c, ok := r.containers[serverContainer]
	r.mu.Unlock()
	if !ok {
		return
	}
	port := int32(8080)
	for _, p := range c.spec.Ports {
		if p.Name == mgmtPortName {
			port = p.ContainerPort
		}
	}
	_, _, behaviour := r.n.snapshot()
	r.mu.Lock()
	mounts := r.mounts
	r.mu.Unlock()
	for {
		api, err := startMgmtAPI(r.name, r.podIP, port, behaviour, mounts, r.n.log)
		r.mu.Lock()
		if err == nil {
			r.mgmt = api
			c.waiting, c.waitingText = "", ""
			r.mu.Unlock()
			return
		}
		first := c.waiting == ""
		c.waiting, c.waitingText = "CrashLoopBackOff", err.Error()
		ctx := r.ctx
		r.mu.Unlock()
		if first {
			r.writeStatus(ctx)
		}
		select {
		case <-ctx.Done():
			return
		case <-time.After(time.Second):
		}
		if r.isEnding() {
			return
		}
	}
}

// serverMounts: where the server container sees each of its claims'
// volumes, and the host folder behind it.
func serverMounts(spec *corev1.PodSpec, volumes []mountable) []string {
	var mounts []string
	for _, c := range spec.Containers {
		if c.Name != serverContainer {
			continue
		}
		for _, m := range c.VolumeMounts {
			for _, v := range volumes {
				if v.name == m.Name {
					mounts = append(mounts, m.MountPath+"="+v.path)
				}
			}
		}
	}
	return mounts
}

func (r *podRun) isEnding() bool {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.ending
}

// update takes the pod's newest form; a deletion starts the termination.
func (r *podRun) update(pod *corev1.Pod) {
	r.mu.Lock()
	r.pod = pod.DeepCopy()
	start := pod.DeletionTimestamp != nil && !r.ending
	if start {
		r.ending = true
	}
	running := r.running || r.rejected
	ctx := r.ctx
	r.mu.Unlock()
	// A pod still in admission or waiting on its volumes ends from its own loop.
	if start && running && ctx != nil {
		go r.terminate(ctx)
	}
}

func (r *podRun) setBehaviour(b mgmtBehaviour) {
	r.mu.Lock()
	api := r.mgmt
	r.mu.Unlock()
	if api != nil {
		api.setBehaviour(b)
	}
}

// hostRestart: the host went down and came back; every container starts
// again, the database stopped until it is started.
func (r *podRun) hostRestart() {
	r.mu.Lock()
	if !r.running || r.ending {
		r.mu.Unlock()
		return
	}
	for _, c := range r.containers {
		r.restartLocked(c, 255, "Unknown")
	}
	api := r.mgmt
	ctx := r.ctx
	r.mu.Unlock()
	if api != nil {
		api.stopDatabase()
	}
	r.writeStatus(ctx)
	r.startProbes()
}

// powerOff: the host is gone; its databases stop, its probes and status
// writes too, until it comes back (then hostRestart). The management API
// stand-in keeps its address (simplified: a real one would vanish).
func (r *podRun) powerOff() {
	r.mu.Lock()
	for _, c := range r.containers {
		if c.probesCancel != nil {
			c.probesCancel()
			c.probesCancel = nil
		}
	}
	api := r.mgmt
	r.mu.Unlock()
	if api != nil {
		api.stopDatabase()
	}
}

func (r *podRun) restartLocked(c *containerRun, code int32, reason string) {
	c.lastState = corev1.ContainerState{Terminated: &corev1.ContainerStateTerminated{
		ExitCode: code, Reason: reason, StartedAt: c.startedAt, FinishedAt: metav1.Now()}}
	c.restarts++
	c.ready = false
	c.startedAt = metav1.Now()
	if c.probesCancel != nil {
		c.probesCancel()
		c.probesCancel = nil
	}
}

// startProbes runs each container's readiness and liveness probes for
// real, with the pod's own delays, periods and thresholds. A container
// without a readiness probe is ready once it runs.
func (r *podRun) startProbes() {
	r.mu.Lock()
	defer r.mu.Unlock()
	for _, c := range r.containers {
		if c.probesCancel != nil {
			c.probesCancel()
		}
		ctx, cancel := context.WithCancel(r.ctx)
		c.probesCancel = cancel
		if c.spec.ReadinessProbe == nil {
			c.ready = true
		}
		if c.spec.ReadinessProbe != nil {
			go r.probe(ctx, c, c.spec.ReadinessProbe, false)
		}
		if c.spec.LivenessProbe != nil {
			go r.probe(ctx, c, c.spec.LivenessProbe, true)
		}
	}
	go r.writeStatus(r.ctx)
}

func (r *podRun) probe(ctx context.Context, c *containerRun, p *corev1.Probe, liveness bool) {
	period := time.Duration(max(p.PeriodSeconds, 1)) * time.Second
	timeout := time.Duration(max(p.TimeoutSeconds, 1)) * time.Second
	success, failure := max(p.SuccessThreshold, 1), max(p.FailureThreshold, 1)
	select {
	case <-ctx.Done():
		return
	case <-time.After(time.Duration(p.InitialDelaySeconds) * time.Second):
	}
	var ok, bad int32
	for {
		if probeOnce(ctx, p, &c.spec, r.podIP, timeout) {
			ok, bad = ok+1, 0
		} else {
			ok, bad = 0, bad+1
		}
		if liveness && bad >= failure {
			r.mu.Lock()
			r.restartLocked(c, 137, "Error")
			api := r.mgmt
			r.mu.Unlock()
			if api != nil && c.spec.Name == serverContainer {
				api.stopDatabase()
			}
			r.startProbes()
			return
		}
		if !liveness {
			r.mu.Lock()
			changed := false
			if ok >= success && !c.ready {
				c.ready, changed = true, true
			} else if bad >= failure && c.ready {
				c.ready, changed = false, true
			}
			r.mu.Unlock()
			if changed {
				r.writeStatus(r.ctx)
			}
		}
		select {
		case <-ctx.Done():
			return
		case <-time.After(period):
		}
	}
}

func probeOnce(ctx context.Context, p *corev1.Probe, c *corev1.Container, podIP string, timeout time.Duration) bool {
	switch {
	case p.HTTPGet != nil:
		port, err := probePort(p.HTTPGet.Port, c)
		if err != nil {
			return false
		}
		host := p.HTTPGet.Host
		if host == "" {
			host = podIP
		}
		scheme := strings.ToLower(string(p.HTTPGet.Scheme))
		if scheme == "" {
			scheme = "http"
		}
		url := scheme + "://" + net.JoinHostPort(host, strconv.Itoa(port)) + p.HTTPGet.Path
		rctx, cancel := context.WithTimeout(ctx, timeout)
		defer cancel()
		req, err := http.NewRequestWithContext(rctx, http.MethodGet, url, nil)
		if err != nil {
			return false
		}
		req.Header.Set("User-Agent", probeAgent)
		for _, h := range p.HTTPGet.HTTPHeaders {
			req.Header.Set(h.Name, h.Value)
		}
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			return false
		}
		resp.Body.Close()
		return resp.StatusCode >= 200 && resp.StatusCode < 400
	case p.TCPSocket != nil:
		port, err := probePort(p.TCPSocket.Port, c)
		if err != nil {
			return false
		}
		conn, err := net.DialTimeout("tcp", net.JoinHostPort(podIP, strconv.Itoa(port)), timeout)
		if err != nil {
			return false
		}
		conn.Close()
		return true
	}
	// Exec probes: nothing runs in these containers, so they pass.
	return true
}

func probePort(port intstr.IntOrString, c *corev1.Container) (int, error) {
	if port.Type == intstr.Int {
		return port.IntValue(), nil
	}
	for _, p := range c.Ports {
		if p.Name == port.StrVal {
			return int(p.ContainerPort), nil
		}
	}
	return 0, fmt.Errorf("no port named %q", port.StrVal)
}

// terminate is the kubelet's graceful deletion: each container's preStop
// hook (the server's is its management API's drain), within the grace
// period, then the containers end, the phase turns terminal and the final
// delete goes out.
func (r *podRun) terminate(ctx context.Context) {
	r.mu.Lock()
	if r.done {
		r.mu.Unlock()
		return
	}
	r.done = true
	pod := r.pod.DeepCopy()
	api := r.mgmt
	for _, c := range r.containers {
		if c.probesCancel != nil {
			c.probesCancel()
		}
	}
	wasRunning := r.running
	r.mu.Unlock()

	grace := 30 * time.Second
	if pod.DeletionGracePeriodSeconds != nil {
		grace = time.Duration(*pod.DeletionGracePeriodSeconds) * time.Second
	}
	if wasRunning {
		hookCtx, cancel := context.WithTimeout(ctx, grace)
		for _, c := range pod.Spec.Containers {
			if c.Lifecycle == nil || c.Lifecycle.PreStop == nil {
				continue
			}
			runPreStop(hookCtx, c.Lifecycle.PreStop, &c, r.podIP, api != nil && c.Name == serverContainer)
		}
		cancel()
	}
	if api != nil {
		api.close()
	}
	r.mu.Lock()
	for _, c := range r.containers {
		c.terminated = true
		c.ready = false
	}
	r.running = false
	r.mu.Unlock()
	if wasRunning {
		r.writeStatus(ctx)
	}
	finalDelete(ctx, r.n.client, pod)
}

func runPreStop(ctx context.Context, h *corev1.LifecycleHandler, c *corev1.Container, podIP string, server bool) {
	switch {
	case h.HTTPGet != nil:
		probeOnce(ctx, &corev1.Probe{ProbeHandler: corev1.ProbeHandler{HTTPGet: h.HTTPGet}}, c, podIP, 10*time.Second)
	case h.Exec != nil && server:
		// The server's hook posts to its own management API's drain; the
		// stand-in is that API, reached on the pod's address.
		for _, arg := range h.Exec.Command {
			if i := strings.Index(arg, "/api/v0/"); i >= 0 {
				port := 8080
				for _, p := range c.Ports {
					if p.Name == mgmtPortName {
						port = int(p.ContainerPort)
					}
				}
				url := "http://" + net.JoinHostPort(podIP, strconv.Itoa(port)) + arg[i:]
				req, err := http.NewRequestWithContext(ctx, http.MethodPost, url, strings.NewReader("''"))
				if err != nil {
					return
				}
				req.Header.Set("User-Agent", "Wget")
				if resp, err := http.DefaultClient.Do(req); err == nil {
					resp.Body.Close()
				}
				return
			}
		}
	}
}

func (r *podRun) reject(ctx context.Context, rej *rejection) {
	r.mu.Lock()
	r.rejected = true
	r.mu.Unlock()
	patch := map[string]any{"status": map[string]any{"phase": corev1.PodFailed, "reason": rej.reason, "message": rej.message}}
	r.patchStatus(ctx, patch)
	r.mu.Lock()
	ending := r.ending
	r.mu.Unlock()
	if ending {
		r.terminate(ctx)
	}
}

func (r *podRun) failedMount(ctx context.Context, message string) {
	r.mu.Lock()
	repeat := message == r.lastMessage
	r.lastMessage = message
	pod := r.pod.DeepCopy()
	r.mu.Unlock()
	if repeat {
		return
	}
	now := metav1.Now()
	event := &corev1.Event{
		ObjectMeta:     metav1.ObjectMeta{GenerateName: pod.Name + ".", Namespace: pod.Namespace},
		InvolvedObject: corev1.ObjectReference{Kind: "Pod", Namespace: pod.Namespace, Name: pod.Name, UID: pod.UID, APIVersion: "v1"},
		Reason:         "FailedMount", Message: message, Type: corev1.EventTypeWarning,
		Source:         corev1.EventSource{Component: "kubelet", Host: r.n.cfg.Name},
		FirstTimestamp: now, LastTimestamp: now, Count: 1,
	}
	if _, err := r.n.client.CoreV1().Events(pod.Namespace).Create(ctx, event, metav1.CreateOptions{}); err != nil && ctx.Err() == nil {
		fmt.Fprintf(os.Stderr, "nodeagent: pod %s/%s: event: %v\n", pod.Namespace, pod.Name, err)
	}
	waiting := []map[string]any{}
	for _, c := range pod.Spec.Containers {
		waiting = append(waiting, map[string]any{"name": c.Name, "image": c.Image, "imageID": "", "ready": false, "restartCount": 0,
			"started": false, "state": map[string]any{"waiting": map[string]any{"reason": "ContainerCreating"}}})
	}
	r.patchStatus(ctx, map[string]any{"status": map[string]any{
		"phase": corev1.PodPending, "hostIP": r.n.cfg.Address, "hostIPs": []map[string]string{{"ip": r.n.cfg.Address}},
		"containerStatuses": waiting,
	}})
}

func containerID(pod types.UID, name string, restarts int32) string {
	sum := sha256.Sum256([]byte(fmt.Sprintf("%s/%s/%d", pod, name, restarts)))
	return fmt.Sprintf("containerd://%x", sum)
}

// writeStatus sends the pod's status as the kubelet's status manager does:
// through the status subresource, conditions merged by type (the
// scheduler's PodScheduled and readiness gates stay), transition times
// moved only when a value flips.
func (r *podRun) writeStatus(ctx context.Context) {
	if ctx == nil {
		return
	}
	r.mu.Lock()
	pod := r.pod
	allReady := r.running
	var statuses []map[string]any
	for _, name := range sortedKeys(r.containers) {
		c := r.containers[name]
		state := map[string]any{"running": map[string]any{"startedAt": c.startedAt}}
		switch {
		case c.terminated:
			state = map[string]any{"terminated": map[string]any{"exitCode": 0, "reason": "Completed", "startedAt": c.startedAt, "finishedAt": metav1.Now()}}
		case c.waiting != "":
			state = map[string]any{"waiting": map[string]any{"reason": c.waiting, "message": c.waitingText}}
		}
		ready := c.ready && c.waiting == "" && !c.terminated
		if !ready {
			allReady = false
		}
		s := map[string]any{"name": name, "image": c.spec.Image, "imageID": "docker.io/" + c.spec.Image,
			"containerID": containerID(r.uid, name, c.restarts), "ready": ready, "started": c.waiting == "" && !c.terminated,
			"restartCount": c.restarts, "state": state}
		if c.lastState.Terminated != nil {
			s["lastState"] = c.lastState
		}
		statuses = append(statuses, s)
	}
	if allReady != r.readyNow || r.readySince.IsZero() {
		r.readyNow = allReady
		r.readySince = metav1.Now()
	}
	readyStatus := corev1.ConditionFalse
	reason := "ContainersNotReady"
	if allReady {
		readyStatus, reason = corev1.ConditionTrue, ""
	}
	var notReady []string
	for _, s := range statuses {
		if s["ready"] != true {
			notReady = append(notReady, s["name"].(string))
		}
	}
	message := ""
	if len(notReady) > 0 {
		message = "containers with unready status: [" + strings.Join(notReady, " ") + "]"
	}
	cond := func(t corev1.PodConditionType, s corev1.ConditionStatus, since metav1.Time, reason, message string) map[string]any {
		c := map[string]any{"type": t, "status": s, "lastTransitionTime": since, "lastProbeTime": nil}
		if reason != "" {
			c["reason"], c["message"] = reason, message
		}
		return c
	}
	phase := corev1.PodRunning
	if !r.running {
		phase = corev1.PodSucceeded
	}
	var inits []map[string]any
	for _, c := range pod.Spec.InitContainers {
		inits = append(inits, map[string]any{"name": c.Name, "image": c.Image, "imageID": "docker.io/" + c.Image,
			"containerID": containerID(r.uid, c.Name, 0), "ready": true, "restartCount": 0, "started": false,
			"state": map[string]any{"terminated": map[string]any{"exitCode": 0, "reason": "Completed", "startedAt": r.started, "finishedAt": r.started}}})
	}
	status := map[string]any{
		"phase": phase, "hostIP": r.n.cfg.Address, "hostIPs": []map[string]string{{"ip": r.n.cfg.Address}},
		"podIP": r.podIP, "podIPs": []map[string]string{{"ip": r.podIP}}, "startTime": r.started,
		"conditions": []map[string]any{
			cond("PodReadyToStartContainers", corev1.ConditionTrue, r.started, "", ""),
			cond(corev1.PodInitialized, corev1.ConditionTrue, r.started, "", ""),
			cond(corev1.ContainersReady, readyStatus, r.readySince, reason, message),
			cond(corev1.PodReady, readyStatus, r.readySince, reason, message),
		},
		"containerStatuses": statuses,
		"qosClass":          qosClass(pod),
	}
	if len(inits) > 0 {
		status["initContainerStatuses"] = inits
	}
	r.mu.Unlock()
	r.patchStatus(ctx, map[string]any{"status": status})
}

func qosClass(pod *corev1.Pod) corev1.PodQOSClass {
	if pod.Status.QOSClass != "" {
		return pod.Status.QOSClass
	}
	return corev1.PodQOSBestEffort
}

func (r *podRun) patchStatus(ctx context.Context, patch map[string]any) {
	// The uid makes the patch fail on a newer pod of the same name.
	patch["metadata"] = map[string]any{"uid": r.uid}
	_, err := r.n.client.CoreV1().Pods(r.ns).Patch(ctx, r.name, types.StrategicMergePatchType, []byte(jsonText(patch)),
		metav1.PatchOptions{}, "status")
	if err != nil && ctx.Err() == nil && !strings.Contains(err.Error(), "not found") {
		fmt.Fprintf(os.Stderr, "nodeagent: pod %s/%s: status: %v\n", r.ns, r.name, err)
	}
}

func (r *podRun) stop() {
	r.mu.Lock()
	api := r.mgmt
	r.mgmt = nil
	cancel := r.cancel
	r.done = true
	r.mu.Unlock()
	if cancel != nil {
		cancel()
	}
	if api != nil {
		api.close()
	}
}

func sortedKeys(m map[string]*containerRun) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}
