package main

import (
	"context"
	"encoding/json"
	"fmt"
	"os"
	"runtime"
	"strconv"
	"sync"
	"time"

	coordinationv1 "k8s.io/api/coordination/v1"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/fields"
	"k8s.io/apimachinery/pkg/types"
	"k8s.io/apimachinery/pkg/util/wait"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/util/retry"
)

const (
	kubeletVersion = "v1.37.2"
	kubeletAgent   = "kubelet/" + kubeletVersion + " (linux/amd64) nodeagent"
	// The annotations tests drive a host by, as on kubesim's Nodes.
	mgmtAnnotation     = "kubesim/mgmt-api"
	restartsAnnotation = "kubesim/restarts"
	// "true": the host is powered off; its kubelet renews nothing, its
	// databases are gone. Back on, it restarts as after a reboot.
	poweredOffAnnotation = "kubesim/powered-off"
	leaseDuration        = 40
	leaseRenew           = 10 * time.Second
	statusEvery          = time.Minute
)

// node is one simulated host's kubelet.
type node struct {
	cfg    nodeConfig
	client *kubernetes.Clientset
	log    *mgmtLog

	mu        sync.Mutex
	uid       types.UID
	labels    map[string]string
	taints    []corev1.Taint
	behaviour mgmtBehaviour
	restarts  int
	off       bool
	pods      map[types.UID]*podRun
}

func (n *node) poweredOff() bool {
	n.mu.Lock()
	defer n.mu.Unlock()
	return n.off
}

func newNode(cfg nodeConfig, client *kubernetes.Clientset, log *mgmtLog) *node {
	return &node{cfg: cfg, client: client, log: log, behaviour: defaultBehaviour(), pods: map[types.UID]*podRun{}}
}

func (n *node) nodeLabels() map[string]string {
	l := map[string]string{
		"kubernetes.io/hostname": n.cfg.Name,
		"kubernetes.io/os":       "linux",
		"kubernetes.io/arch":     runtime.GOARCH,
	}
	for k, v := range n.cfg.Labels {
		l[k] = v
	}
	return l
}

// register creates the Node as the kubelet does (no taints of its own: the
// control plane adds not-ready until the Ready condition says otherwise) and
// writes its first status.
func (n *node) register(ctx context.Context) error {
	obj := &corev1.Node{ObjectMeta: metav1.ObjectMeta{Name: n.cfg.Name, Labels: n.nodeLabels()}}
	created, err := n.client.CoreV1().Nodes().Create(ctx, obj, metav1.CreateOptions{})
	switch {
	case err == nil:
		n.uid = created.UID
	case apierrors.IsAlreadyExists(err):
		got, err := n.client.CoreV1().Nodes().Get(ctx, n.cfg.Name, metav1.GetOptions{})
		if err != nil {
			return fmt.Errorf("read the Node: %w", err)
		}
		n.uid = got.UID
	default:
		return fmt.Errorf("register the Node: %w", err)
	}
	if err := n.writeStatus(ctx); err != nil {
		return err
	}
	return n.renewLease(ctx)
}

func (n *node) writeStatus(ctx context.Context) error {
	now := metav1.Now()
	condition := func(t corev1.NodeConditionType, s corev1.ConditionStatus, reason, message string) corev1.NodeCondition {
		return corev1.NodeCondition{Type: t, Status: s, Reason: reason, Message: message, LastHeartbeatTime: now, LastTransitionTime: now}
	}
	amounts := corev1.ResourceList{
		corev1.ResourceCPU:    resource.MustParse("16"),
		corev1.ResourceMemory: resource.MustParse("64Gi"),
		corev1.ResourcePods:   resource.MustParse("110"),
	}
	// A patch of the status alone, as the kubelet sends: an update would carry
	// the Node's spec as last read, and NodeRestriction refuses a node that "changes"
	// taints the control plane set meanwhile.
	return retry.OnError(retry.DefaultRetry, func(err error) bool { return !apierrors.IsForbidden(err) }, func() error {
		cur, err := n.client.CoreV1().Nodes().Get(ctx, n.cfg.Name, metav1.GetOptions{})
		if err != nil {
			return err
		}
		var next corev1.NodeStatus
		next.Addresses = []corev1.NodeAddress{{Type: corev1.NodeInternalIP, Address: n.cfg.Address}, {Type: corev1.NodeHostName, Address: n.cfg.Name}}
		next.Capacity = amounts
		next.Allocatable = amounts
		next.NodeInfo = corev1.NodeSystemInfo{KubeletVersion: kubeletVersion, OperatingSystem: "linux", Architecture: runtime.GOARCH,
			ContainerRuntimeVersion: "nodeagent://1", MachineID: n.cfg.Name, SystemUUID: n.cfg.Name, BootID: n.cfg.Name}
		want := []corev1.NodeCondition{
			condition(corev1.NodeMemoryPressure, corev1.ConditionFalse, "KubeletHasSufficientMemory", "kubelet has sufficient memory available"),
			condition(corev1.NodeDiskPressure, corev1.ConditionFalse, "KubeletHasNoDiskPressure", "kubelet has no disk pressure"),
			condition(corev1.NodePIDPressure, corev1.ConditionFalse, "KubeletHasSufficientPID", "kubelet has sufficient PID available"),
			condition(corev1.NodeReady, corev1.ConditionTrue, "KubeletReady", "kubelet is posting ready status"),
		}
		// A transition time moves only when the status flips.
		for i, w := range want {
			for _, old := range cur.Status.Conditions {
				if old.Type == w.Type && old.Status == w.Status {
					want[i].LastTransitionTime = old.LastTransitionTime
				}
			}
		}
		next.Conditions = want
		patch := jsonText(map[string]any{"status": next})
		_, err = n.client.CoreV1().Nodes().Patch(ctx, n.cfg.Name, types.MergePatchType, []byte(patch), metav1.PatchOptions{}, "status")
		return err
	})
}

// renewLease is the heartbeat the node lifecycle controller reads.
func (n *node) renewLease(ctx context.Context) error {
	leases := n.client.CoordinationV1().Leases(corev1.NamespaceNodeLease)
	now := metav1.NewMicroTime(time.Now())
	duration := int32(leaseDuration)
	cur, err := leases.Get(ctx, n.cfg.Name, metav1.GetOptions{})
	if apierrors.IsNotFound(err) {
		lease := &coordinationv1.Lease{
			ObjectMeta: metav1.ObjectMeta{Name: n.cfg.Name, Namespace: corev1.NamespaceNodeLease,
				OwnerReferences: []metav1.OwnerReference{{APIVersion: "v1", Kind: "Node", Name: n.cfg.Name, UID: n.uid}}},
			Spec: coordinationv1.LeaseSpec{HolderIdentity: &n.cfg.Name, LeaseDurationSeconds: &duration, RenewTime: &now},
		}
		_, err = leases.Create(ctx, lease, metav1.CreateOptions{})
		return err
	}
	if err != nil {
		return err
	}
	cur.Spec.RenewTime = &now
	cur.Spec.HolderIdentity = &n.cfg.Name
	cur.Spec.LeaseDurationSeconds = &duration
	_, err = leases.Update(ctx, cur, metav1.UpdateOptions{})
	return err
}

func (n *node) run(ctx context.Context) {
	go wait.UntilWithContext(ctx, func(ctx context.Context) {
		if n.poweredOff() {
			return
		}
		if err := n.renewLease(ctx); err != nil && ctx.Err() == nil {
			fmt.Fprintf(os.Stderr, "nodeagent: node %s: lease: %v\n", n.cfg.Name, err)
		}
	}, leaseRenew)
	go wait.UntilWithContext(ctx, func(ctx context.Context) {
		if n.poweredOff() {
			return
		}
		if err := n.writeStatus(ctx); err != nil && ctx.Err() == nil {
			fmt.Fprintf(os.Stderr, "nodeagent: node %s: status: %v\n", n.cfg.Name, err)
		}
	}, statusEvery)

	// The kubelet sees its own Node and the pods bound to it, nothing else.
	own := informers.NewSharedInformerFactoryWithOptions(n.client, 0,
		informers.WithTweakListOptions(func(o *metav1.ListOptions) {
			o.FieldSelector = fields.OneTermEqualSelector("metadata.name", n.cfg.Name).String()
		}))
	nodeInformer := own.Core().V1().Nodes().Informer()
	_, _ = nodeInformer.AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc:    func(obj any) { n.onNode(obj) },
		UpdateFunc: func(_, obj any) { n.onNode(obj) },
	})
	bound := informers.NewSharedInformerFactoryWithOptions(n.client, 0,
		informers.WithTweakListOptions(func(o *metav1.ListOptions) {
			o.FieldSelector = fields.OneTermEqualSelector("spec.nodeName", n.cfg.Name).String()
		}))
	podInformer := bound.Core().V1().Pods().Informer()
	_, _ = podInformer.AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc:    func(obj any) { n.onPod(ctx, obj) },
		UpdateFunc: func(_, obj any) { n.onPod(ctx, obj) },
		DeleteFunc: func(obj any) { n.onPodGone(obj) },
	})
	own.Start(ctx.Done())
	bound.Start(ctx.Done())
	<-ctx.Done()
}

// onNode follows the Node's labels and taints (admission reads them) and
// the annotations that drive the host.
func (n *node) onNode(obj any) {
	nd, ok := obj.(*corev1.Node)
	if !ok {
		return
	}
	behaviour := defaultBehaviour()
	if text, ok := nd.Annotations[mgmtAnnotation]; ok {
		if b, err := parseBehaviour(text, behaviour); err == nil {
			behaviour = b
		} else {
			fmt.Fprintf(os.Stderr, "nodeagent: node %s: %v\n", n.cfg.Name, err)
		}
	}
	restarts, _ := strconv.Atoi(nd.Annotations[restartsAnnotation])
	off := nd.Annotations[poweredOffAnnotation] == "true"
	n.mu.Lock()
	n.labels = nd.Labels
	n.taints = nd.Spec.Taints
	n.behaviour = behaviour
	restarted := restarts > n.restarts
	n.restarts = restarts
	poweredOn := n.off && !off
	poweredOff := !n.off && off
	n.off = off
	restarted = restarted || poweredOn
	runs := make([]*podRun, 0, len(n.pods))
	for _, r := range n.pods {
		runs = append(runs, r)
	}
	n.mu.Unlock()
	for _, r := range runs {
		r.setBehaviour(behaviour)
		switch {
		case poweredOff:
			r.powerOff()
		case restarted:
			r.hostRestart()
		}
	}
	if poweredOn {
		go func() {
			ctx := context.Background()
			_ = n.writeStatus(ctx)
			_ = n.renewLease(ctx)
		}()
	}
}

func (n *node) onPod(ctx context.Context, obj any) {
	pod, ok := obj.(*corev1.Pod)
	if !ok {
		return
	}
	n.mu.Lock()
	r, known := n.pods[pod.UID]
	if !known {
		if pod.Status.Phase == corev1.PodSucceeded || pod.Status.Phase == corev1.PodFailed {
			// Ended before this agent knew it (a rejected pod, an agent restart):
			// only its final delete is left.
			n.mu.Unlock()
			if pod.DeletionTimestamp != nil {
				finalDelete(ctx, n.client, pod)
			}
			return
		}
		r = newPodRun(n, pod)
		n.pods[pod.UID] = r
		n.mu.Unlock()
		go r.run(ctx)
		return
	}
	n.mu.Unlock()
	r.update(pod)
}

func (n *node) onPodGone(obj any) {
	pod, ok := obj.(*corev1.Pod)
	if !ok {
		if tomb, ok := obj.(cache.DeletedFinalStateUnknown); ok {
			pod, _ = tomb.Obj.(*corev1.Pod)
		}
	}
	if pod == nil {
		return
	}
	n.mu.Lock()
	r := n.pods[pod.UID]
	delete(n.pods, pod.UID)
	n.mu.Unlock()
	if r != nil {
		r.stop()
	}
}

// hostPortsInUse: the ports the node's other running pods hold on the host.
func (n *node) hostPortsInUse(except types.UID) map[int32]string {
	n.mu.Lock()
	defer n.mu.Unlock()
	used := map[int32]string{}
	for uid, r := range n.pods {
		if uid == except || !r.holdsPorts() {
			continue
		}
		for _, p := range hostPorts(r.spec()) {
			used[p] = r.name
		}
	}
	return used
}

func (n *node) snapshot() (map[string]string, []corev1.Taint, mgmtBehaviour) {
	n.mu.Lock()
	defer n.mu.Unlock()
	return n.labels, n.taints, n.behaviour
}

func (n *node) shutdown() {
	n.mu.Lock()
	runs := make([]*podRun, 0, len(n.pods))
	for _, r := range n.pods {
		runs = append(runs, r)
	}
	n.mu.Unlock()
	for _, r := range runs {
		r.stop()
	}
}

func jsonText(v any) string {
	b, _ := json.Marshal(v)
	return string(b)
}
