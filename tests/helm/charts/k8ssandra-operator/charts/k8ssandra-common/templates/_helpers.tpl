{{- define "k8ssandra-common.name" -}}{{ .Chart.Name }}{{- end -}}
