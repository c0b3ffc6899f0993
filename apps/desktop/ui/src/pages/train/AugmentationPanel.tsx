import { useRef, useState } from 'react';
import { App as AntApp, Button, Checkbox, Collapse, Image, Modal, Segmented, Slider, Spin } from 'antd';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { errorText } from '../../transport';
import {
  AUG_PRESETS,
  AUG_ROWS,
  augValueText,
  currentAug,
  matchPreset,
  presetValue,
  rowShown,
  withField,
  type AugValue,
  type PresetKey,
} from './augmentation';

export interface AugmentationPanelProps {
  aug: Record<string, unknown> | undefined;
  task: string;
  imgSize: number;
  fixedSize: boolean;
  onChange: (aug: AugValue) => void;
}

const CUSTOM = 'custom';

export default function AugmentationPanel({ aug, task, imgSize, fixedSize, onChange }: AugmentationPanelProps) {
  const { message } = AntApp.useApp();
  const value = currentAug(aug, task);
  const preset = matchPreset(value, task);
  const presetName = preset ? uiText(AUG_PRESETS.find((p) => p.key === preset)!.name) : uiText('自定义');
  const [previewOpen, setPreviewOpen] = useState(false);
  const [loading, setLoading] = useState(false);
  const [images, setImages] = useState<string[]>([]);
  // A dialog closed while its request ran must not be filled by the late reply.
  const request = useRef(0);

  const preview = async () => {
    const mine = ++request.current;
    setImages([]);
    setLoading(true);
    setPreviewOpen(true);
    try {
      const list = await api.augPreview(value, imgSize);
      if (request.current === mine) setImages(Array.isArray(list) ? list : []);
    } catch (e) {
      if (request.current === mine) {
        message.error(errorText(e));
        setPreviewOpen(false);
      }
    } finally {
      if (request.current === mine) setLoading(false);
    }
  };

  const close = () => {
    request.current++;
    setPreviewOpen(false);
    setLoading(false);
    setImages([]);
  };

  const options = [
    ...AUG_PRESETS.map((p) => ({ value: p.key as string, label: uiText(p.name) })),
    ...(preset ? [] : [{ value: CUSTOM, label: uiText('自定义') }]),
  ];

  const body = (
    <div className="aug-panel" data-testid="aug-panel">
      <Segmented
        block
        size="small"
        value={preset ?? CUSTOM}
        options={options}
        onChange={(v) => {
          if (v !== CUSTOM) onChange(presetValue(v as PresetKey, task));
        }}
      />
      <div className="dim" style={{ fontSize: 12, margin: '6px 0' }}>
        {uiText('训练时随机改变图片，让模型见过更多样子，数据少时效果明显。改完点「预览效果」看看会不会太夸张。')}
      </div>
      <div className="row">
        <Checkbox checked={value.hflip} onChange={(e) => onChange(withField(value, 'hflip', e.target.checked))}>
          {uiText('左右翻转')}
        </Checkbox>
        {rowShown('vflip', task, fixedSize) && (
          <Checkbox checked={value.vflip} onChange={(e) => onChange(withField(value, 'vflip', e.target.checked))}>
            {uiText('上下翻转')}
          </Checkbox>
        )}
      </div>
      {AUG_ROWS.filter((r) => rowShown(r.field, task, fixedSize)).map((r) => {
        const v = value[r.field];
        const text = augValueText(r.field, v);
        return (
          <div
            key={r.field}
            className="row aug-row"
            data-field={r.field}
            title={r.help ? uiText(r.help) : undefined}
            style={{ flexWrap: 'nowrap' }}
          >
            <span style={{ width: 70, flex: 'none' }}>{uiText(r.label)}</span>
            <Slider
              style={{ flex: 1 }}
              min={r.min ?? 0}
              max={r.max}
              step={r.step}
              value={v}
              onChange={(x: number) => onChange(withField(value, r.field, x))}
            />
            <span className="dim aug-value" style={{ width: 44, flex: 'none' }}>
              {text ?? uiText('关')}
            </span>
          </div>
        );
      })}
      <Button size="small" loading={loading} onClick={preview} data-testid="aug-preview">
        {uiText('预览效果')}
      </Button>
    </div>
  );

  return (
    <>
      <Collapse
        size="small"
        items={[
          {
            key: 'aug',
            label: (
              <span>
                {uiText('数据增强')}{' '}
                <span className="dim" style={{ fontSize: 12 }}>
                  · {presetName}
                </span>
              </span>
            ),
            children: body,
          },
        ]}
      />
      <Modal
        open={previewOpen}
        title={uiText('数据增强效果预览（每张图随机变两次）')}
        width={720}
        footer={null}
        onCancel={close}
        destroyOnHidden
      >
        {loading ? (
          <div style={{ textAlign: 'center', padding: 40 }}>
            <Spin />
          </div>
        ) : (
          <>
            <Image.PreviewGroup>
              <div className="aug-grid" style={{ display: 'grid', gridTemplateColumns: 'repeat(4, 1fr)', gap: 8 }}>
                {images.map((src, i) => (
                  <Image key={i} src={src} width="100%" style={{ borderRadius: 4 }} />
                ))}
              </div>
            </Image.PreviewGroup>
            <div className="dim" style={{ fontSize: 12, marginTop: 8 }}>
              {uiText('红框是跟着变换后的标注位置。预览不包含多尺度（只影响训练时的缩放尺寸）。')}
            </div>
          </>
        )}
      </Modal>
    </>
  );
}
