import { useEffect, useRef, useState } from 'react';
import { Checkbox, Radio, Select, Space } from 'antd';
import { api } from '../api';
import { uiText } from '../i18n';
import type { Anonymize, Label, TaskType } from '../types';

export const INITIAL_ANONYMIZE: Anonymize = { labels: [], faces: true, plates: true, mode: 'mosaic' };

const PRIVATE_WORDS = ['脸', 'face', '车牌', '牌照', 'plate'];

export function isPrivateLabel(name: string): boolean {
  const lower = name.toLowerCase();
  return PRIVATE_WORDS.some((w) => lower.includes(w));
}

export function nothingToMask(v: Anonymize): boolean {
  return v.labels.length === 0 && !v.faces && !v.plates;
}

export interface AnonymizeOptionsProps {
  task: TaskType;
  value: Anonymize | null;
  onChange: (value: Anonymize | null) => void;
}

export default function AnonymizeOptions({ task, value, onChange }: AnonymizeOptionsProps) {
  const [labels, setLabels] = useState<Label[]>([]);
  // What switching masking on brings back: the last settings, not the first ones.
  const remembered = useRef<Anonymize>({ ...INITIAL_ANONYMIZE });
  const withLabels = task !== 'classify';

  useEffect(() => {
    if (!withLabels) return;
    let live = true;
    api.listLabels().then(
      (list) => {
        if (!live || !Array.isArray(list)) return;
        setLabels(list);
        if (remembered.current.labels.length === 0) {
          remembered.current = {
            ...remembered.current,
            labels: list.filter((l) => isPrivateLabel(l.name)).map((l) => l.id),
          };
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [withLabels]);

  const change = (patch: Partial<Anonymize>) => {
    const next = { ...(value ?? remembered.current), ...patch };
    remembered.current = next;
    onChange(next);
  };

  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Checkbox checked={value != null} onChange={(e) => onChange(e.target.checked ? { ...remembered.current } : null)}>
        {uiText('给图片打码（人脸、车牌等隐私区域；只改导出的副本，项目里的原图不动）')}
      </Checkbox>
      {value && (
        <Space direction="vertical" style={{ width: '100%', paddingLeft: 24 }} data-testid="anonymize-details">
          {withLabels && (
            <Select
              mode="multiple"
              allowClear
              style={{ width: '100%' }}
              placeholder={uiText('这些类别的标注区域打码（可不选）')}
              value={value.labels}
              options={labels.map((l) => ({ value: l.id, label: l.name }))}
              onChange={(ids: number[]) => change({ labels: ids })}
            />
          )}
          <Space>
            <Checkbox checked={value.faces} onChange={(e) => change({ faces: e.target.checked })}>
              {uiText('自动找人脸')}
            </Checkbox>
            <Checkbox checked={value.plates} onChange={(e) => change({ plates: e.target.checked })}>
              {uiText('自动找车牌')}
            </Checkbox>
          </Space>
          <Radio.Group value={value.mode} onChange={(e) => change({ mode: e.target.value })}>
            <Radio value="mosaic">{uiText('马赛克')}</Radio>
            <Radio value="blur">{uiText('模糊')}</Radio>
            <Radio value="black">{uiText('涂黑')}</Radio>
          </Radio.Group>
          <div className="dim" style={{ fontSize: 12 }}>
            {nothingToMask(value)
              ? uiText('还没选要打码的内容')
              : uiText(
                  '自动查找用开放词汇检测模型，第一次用要下载模型；图多时比较慢，有 GPU 会快很多。小的、侧脸、远处的车牌可能漏掉，重要数据请抽查。',
                )}
          </div>
        </Space>
      )}
    </Space>
  );
}
