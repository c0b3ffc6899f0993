import { useEffect, useState } from 'react';
import { App as AntApp, Button, Tabs } from 'antd';
import { api } from '../api';
import { uiText } from '../i18n';
import { prefs } from '../prefs';
import { appStore } from '../store';
import { errorText } from '../transport';
import type { Label, RunRecord } from '../types';
import type { ProjectPageProps } from './pageProps';
import { platformEnabled } from '../platform';
import ExportPanel from './deploy/ExportPanel';
import PlatformUploadPanel from './PlatformUploadPanel';
import LiveTest from './deploy/LiveTest';
import RefluxPanel from './deploy/RefluxPanel';
import ServicePanel from './deploy/ServicePanel';
import LongSelect from '../LongSelect';

export default function DeployPage({ project }: ProjectPageProps) {
  const { message } = AntApp.useApp();
  const [runs, setRuns] = useState<RunRecord[] | null>(null);
  const [selected, setSelected] = useState<number | null>(null);
  const [labels, setLabels] = useState<Label[]>([]);
  const [tab, setTab] = useState(() => prefs.get('deployTab', 'live'));

  useEffect(() => {
    let gone = false;
    api
      .listRuns()
      .then((list) => {
        if (gone) return;
        const trained = (Array.isArray(list) ? list : []).filter((r) => r.hasWeights);
        setRuns(trained);
        setSelected(trained[0]?.id ?? null);
      })
      .catch((e) => {
        if (!gone) message.error(errorText(e));
      });
    api
      .listLabels()
      .then((l) => {
        if (!gone) setLabels(Array.isArray(l) ? l : []);
      })
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [message]);

  if (runs && runs.length === 0)
    return (
      <div className="page empty-page" data-page="deploy">
        <div className="dim" style={{ marginBottom: 12 }}>
          {uiText('还没有训练好的模型。先训练一个模型，再到这里验证和部署。')}
        </div>
        <Button type="primary" onClick={() => appStore.getState().setPage('train')}>
          {uiText('去训练')}
        </Button>
      </div>
    );

  const run = runs?.find((r) => r.id === selected) ?? null;
  const map = (r: RunRecord) => (r.bestMap50 == null ? '—' : r.bestMap50.toFixed(3));
  const tabs = run
    ? [
        { key: 'live', label: uiText('实时验证'), children: <LiveTest key={run.id} run={run} labels={labels} /> },
        {
          key: 'export',
          label: uiText('导出模型'),
          children: (
            <ExportPanel
              key={run.id}
              run={run}
              project={project}
              upload={platformEnabled() ? <PlatformUploadPanel project={project} run={run} /> : undefined}
            />
          ),
        },
        {
          key: 'service',
          label: uiText('推理服务包'),
          children: <ServicePanel key={run.id} run={run} project={project} />,
        },
        { key: 'reflux', label: uiText('现场回流'), children: <RefluxPanel /> },
      ]
    : [];

  return (
    <div className="page" data-page="deploy">
      <div className="row" style={{ justifyContent: 'space-between', marginBottom: 6 }}>
        <div>
          <h1 style={{ margin: 0 }}>{uiText('部署')}</h1>
          <div className="dim">{uiText('先接摄像头看实际效果，再导出模型或生成推理服务包，拷到现场就能用。')}</div>
        </div>
        <div data-testid="deploy-model">
          <LongSelect
            style={{ width: 360 }}
            value={selected ?? undefined}
            onChange={(v) => setSelected(Number(v))}
            options={(runs ?? []).map((r) => ({
              value: r.id,
              label: uiText('模型：{name} · mAP50 {map}', { name: r.name, map: map(r) }),
            }))}
          />
        </div>
      </div>
      {run && (
        <Tabs
          activeKey={tab}
          onChange={(k) => {
            setTab(k);
            prefs.set('deployTab', k);
          }}
          items={tabs}
          data-testid="deploy-tabs"
        />
      )}
    </div>
  );
}
