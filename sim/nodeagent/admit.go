package main

import (
	"context"
	"fmt"
	"os"
	"path/filepath"
	"strings"
	"syscall"

	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/client-go/kubernetes"
	"k8s.io/component-helpers/scheduling/corev1/nodeaffinity"
	"k8s.io/klog/v2"
)

// rejection is the kubelet's refusal of a pod it will never run.
type rejection struct{ reason, message string }

// admit judges a pod bound to this node as the kubelet's admission does for
// pods that may have bypassed the scheduler: NoExecute taints, required node
// affinity and node selector, host ports.
func admit(pod *corev1.Pod, nodeName string, labels map[string]string, taints []corev1.Taint, used map[int32]string) *rejection {
	for i := range taints {
		t := taints[i]
		if t.Effect != corev1.TaintEffectNoExecute {
			continue
		}
		tolerated := false
		for _, tol := range pod.Spec.Tolerations {
			if tol.ToleratesTaint(klog.Background(), &t, true) {
				tolerated = true
			}
		}
		if !tolerated {
			return &rejection{"TaintToleration", fmt.Sprintf("Pod was rejected: Predicate TaintToleration failed: node(s) had untolerated taint {%s: %s}", t.Key, t.Value)}
		}
	}
	n := &corev1.Node{ObjectMeta: metav1.ObjectMeta{Name: nodeName, Labels: labels}}
	if ok, _ := nodeaffinity.GetRequiredNodeAffinity(pod).Match(n); !ok {
		return &rejection{"NodeAffinity", "Pod was rejected: Predicate NodeAffinity failed: node(s) didn't match Pod's node affinity/selector"}
	}
	for _, p := range hostPorts(&pod.Spec) {
		if other, taken := used[p]; taken {
			return &rejection{"NodePorts", fmt.Sprintf("Pod was rejected: Predicate NodePorts failed: node(s) didn't have free ports for the requested pod ports (port %d is held by pod %s)", p, other)}
		}
	}
	return nil
}

// hostPorts: what a pod holds on its host (every container port of a
// host-network pod).
func hostPorts(spec *corev1.PodSpec) []int32 {
	var ports []int32
	for _, c := range spec.Containers {
		for _, p := range c.Ports {
			switch {
			case p.HostPort != 0:
				ports = append(ports, p.HostPort)
			case spec.HostNetwork:
				ports = append(ports, p.ContainerPort)
			}
		}
	}
	return ports
}

// mountable is one claim-backed volume ready to mount: the host folder.
type mountable struct{ name, path string }

// volumesReady checks each claim as the kubelet's volume manager does
// before it mounts: the claim is bound, the volume's claimRef is this very
// claim (uid included), the volume's node affinity matches this Node's
// labels, and a local or host-path volume's folder exists on the host. A
// failure is not a rejection: the pod waits in ContainerCreating and the
// check runs again.
func volumesReady(ctx context.Context, client *kubernetes.Clientset, pod *corev1.Pod, nodeName string, labels map[string]string) ([]mountable, error) {
	var ready []mountable
	n := &corev1.Node{ObjectMeta: metav1.ObjectMeta{Name: nodeName, Labels: labels}}
	for _, v := range pod.Spec.Volumes {
		if v.PersistentVolumeClaim == nil {
			continue
		}
		claimName := v.PersistentVolumeClaim.ClaimName
		claim, err := client.CoreV1().PersistentVolumeClaims(pod.Namespace).Get(ctx, claimName, metav1.GetOptions{})
		if err != nil {
			return nil, fmt.Errorf("volume %q: persistentvolumeclaim %q: %w", v.Name, claimName, err)
		}
		if claim.Status.Phase != corev1.ClaimBound || claim.Spec.VolumeName == "" {
			return nil, fmt.Errorf("volume %q: persistentvolumeclaim %q is not bound", v.Name, claimName)
		}
		pv, err := client.CoreV1().PersistentVolumes().Get(ctx, claim.Spec.VolumeName, metav1.GetOptions{})
		if err != nil {
			return nil, fmt.Errorf("volume %q: persistentvolume %q: %w", v.Name, claim.Spec.VolumeName, err)
		}
		ref := pv.Spec.ClaimRef
		if ref == nil || ref.Name != claim.Name || ref.Namespace != claim.Namespace || ref.UID != claim.UID {
			return nil, fmt.Errorf("volume %q: persistentvolume %q is not bound to claim %s/%s (uid %s)", v.Name, pv.Name, claim.Namespace, claim.Name, claim.UID)
		}
		if pv.Spec.NodeAffinity != nil && pv.Spec.NodeAffinity.Required != nil {
			selector, err := nodeaffinity.NewNodeSelector(pv.Spec.NodeAffinity.Required)
			if err != nil || !selector.Match(n) {
				return nil, fmt.Errorf("volume %q: persistentvolume %q has node affinity that does not match node %q's labels", v.Name, pv.Name, nodeName)
			}
		}
		path := ""
		switch {
		case pv.Spec.Local != nil:
			path = pv.Spec.Local.Path
		case pv.Spec.HostPath != nil:
			path = pv.Spec.HostPath.Path
		}
		if path != "" {
			if _, err := os.Stat(path); err != nil {
				return nil, fmt.Errorf("volume %q: MountVolume.NewMounter initialization failed for volume %q: path %q does not exist", v.Name, pv.Name, path)
			}
			// The kubelet manages ownership of local volumes, not of host paths.
			if pv.Spec.Local != nil {
				ready = append(ready, mountable{v.Name, path})
			}
		}
	}
	return ready, nil
}

const (
	rwMask   = 0o660
	execMask = 0o110
)

// applyFSGroup gives the pod's fsGroup to a volume's files as the kubelet
// does on mount: group ownership, group read-write, setgid directories;
// with OnRootMismatch only when the volume's root does not already fit.
func applyFSGroup(spec *corev1.PodSpec, volumes []mountable) error {
	sc := spec.SecurityContext
	if sc == nil || sc.FSGroup == nil {
		return nil
	}
	gid := int(*sc.FSGroup)
	onRootMismatch := sc.FSGroupChangePolicy != nil && *sc.FSGroupChangePolicy == corev1.FSGroupChangeOnRootMismatch
	for _, v := range volumes {
		if onRootMismatch && !needsOwnershipChange(v.path, gid) {
			continue
		}
		err := filepath.Walk(v.path, func(p string, info os.FileInfo, err error) error {
			if err != nil {
				return err
			}
			if err := os.Lchown(p, -1, gid); err != nil {
				return err
			}
			if info.Mode()&os.ModeSymlink != 0 {
				return nil
			}
			mask := os.FileMode(rwMask)
			if info.IsDir() {
				mask |= os.ModeSetgid | execMask
			}
			return os.Chmod(p, info.Mode()|mask)
		})
		if err != nil {
			return fmt.Errorf("volume %q: applying fsGroup %d: %w", v.name, gid, err)
		}
	}
	return nil
}

func needsOwnershipChange(root string, gid int) bool {
	info, err := os.Stat(root)
	if err != nil {
		return true
	}
	st, ok := info.Sys().(*syscall.Stat_t)
	if !ok || int(st.Gid) != gid || !info.IsDir() {
		return true
	}
	want := os.FileMode(rwMask | execMask)
	return info.Mode().Perm()&want != want || info.Mode()&os.ModeSetgid == 0
}

// finalDelete is the kubelet's last word on a pod that has ended: the
// delete without grace, for this very pod only.
func finalDelete(ctx context.Context, client *kubernetes.Clientset, pod *corev1.Pod) {
	zero := int64(0)
	uid := pod.UID
	err := client.CoreV1().Pods(pod.Namespace).Delete(ctx, pod.Name, metav1.DeleteOptions{
		GracePeriodSeconds: &zero, Preconditions: &metav1.Preconditions{UID: &uid}})
	if err != nil && ctx.Err() == nil && !strings.Contains(err.Error(), "not found") {
		fmt.Fprintf(os.Stderr, "nodeagent: pod %s/%s: final delete: %v\n", pod.Namespace, pod.Name, err)
	}
}
